#!/usr/bin/env python3
"""Writes the seeds of the update_verify target: minisign signature files made
with that target's fixed key pair, each followed by a NUL and the package."""
import base64
import hashlib
import pathlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

key = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
key_id = bytes(range(1, 9))
out = pathlib.Path(__file__).parent / "corpus" / "update_verify"

SEEDS = {
    "prehashed": (True, "timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz\thashed",
                  b"quillmere 0.3.0 package: bin/quillmere, lib/, share/quillmere/version.txt = 0.3.0\n"),
    "legacy": (False, "timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz", b"small legacy package"),
    "old_version": (True, "timestamp:1750000000\tfile:quillmere-0.2.9.tar.gz\thashed", b"quillmere 0.2.9 package\n"),
    "legacy_too_large": (False, "timestamp:1760000000\tfile:quillmere-0.3.1.tar.gz", b"L" * 100),
}

for name, (prehashed, comment, package) in SEEDS.items():
    message = hashlib.blake2b(package, digest_size=64).digest() if prehashed else package
    sig = key.sign(message)
    line = (b"ED" if prehashed else b"Ed") + key_id + sig
    global_sig = key.sign(sig + comment.encode())
    text = ("untrusted comment: signature from minisign secret key\n" + base64.b64encode(line).decode() +
            "\ntrusted comment: " + comment + "\n" + base64.b64encode(global_sig).decode() + "\n")
    (out / f"{name}.bin").write_bytes(text.encode() + b"\0" + package)
