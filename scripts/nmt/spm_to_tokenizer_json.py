#!/usr/bin/python3
"""Writes a HuggingFace tokenizer.json for a SentencePiece unigram model.

The mapping follows transformers' SpmConverter: the vocabulary in proto order
with its scores, the precompiled charsmap as the first normalizer, Metaspace
as pre-tokenizer and decoder, control and unknown pieces as special added
tokens. Options choose between the two normalizer styles found in the wild
and add the Marian shape (ids re-indexed by a shared vocabulary, "</s>"
appended by the post-processor).

  spm_to_tokenizer_json.py model.model out.json [--style new|old]
      [--eos-template] [--shared-vocab vocab.json]

Runs with Debian's python3-sentencepiece (python3-protobuf).
"""
import argparse
import base64
import json

from sentencepiece import sentencepiece_model_pb2 as pb

NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6


def normalizer(proto, style):
    steps = []
    charsmap = proto.normalizer_spec.precompiled_charsmap
    if charsmap:
        steps.append({"type": "Precompiled",
                      "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")})
    if style == "new":
        steps.append({"type": "Strip", "strip_left": False, "strip_right": True})
        steps.append({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "\u2581"})
    else:
        steps.append({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})
    return {"type": "Sequence", "normalizers": steps}


def metaspace(style):
    if style == "new":
        return {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    return {"type": "Metaspace", "replacement": "\u2581", "str_rep": "\u2581", "add_prefix_space": True}


def convert(proto, style, eos_template, shared_vocab):
    pieces = [(p.piece, p.score, p.type) for p in proto.pieces]
    unk_id = proto.trainer_spec.unk_id
    if shared_vocab is not None:
        # Marian: ids are the shared vocabulary's; ids this side never uses
        # are placeholders.
        size = max(shared_vocab.values()) + 1
        by_piece = {p[0]: p for p in pieces}
        vocab = [["<NIL>", -100.0]] * size
        types = [None] * size
        for token, i in shared_vocab.items():
            if token in by_piece:
                vocab[i] = [token, by_piece[token][1]]
                types[i] = by_piece[token][2]
        unk_id = shared_vocab["<unk>"]
    else:
        vocab = [[p[0], p[1]] for p in pieces]
        types = [p[2] for p in pieces]
    added = []
    for i, (token, _score) in enumerate(vocab):
        if types[i] in (UNKNOWN, CONTROL):
            added.append({"id": i, "content": token, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True})
    eos_id = next(i for i, (t, _s) in enumerate(vocab) if t == "</s>")
    post = None
    if eos_template:
        post = {"type": "TemplateProcessing",
                "single": [{"Sequence": {"id": "A", "type_id": 0}},
                           {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                         {"Sequence": {"id": "B", "type_id": 1}},
                         {"SpecialToken": {"id": "</s>", "type_id": 1}}],
                "special_tokens": {"</s>": {"id": "</s>", "ids": [eos_id], "tokens": ["</s>"]}}}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": normalizer(proto, style),
        "pre_tokenizer": metaspace(style),
        "post_processor": post,
        "decoder": metaspace(style),
        "model": {"type": "Unigram", "unk_id": unk_id, "vocab": vocab,
                  "byte_fallback": bool(proto.trainer_spec.byte_fallback)},
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--style", choices=["new", "old"], default="new")
    ap.add_argument("--eos-template", action="store_true")
    ap.add_argument("--shared-vocab")
    args = ap.parse_args()
    proto = pb.ModelProto()
    with open(args.model, "rb") as f:
        proto.ParseFromString(f.read())
    shared = None
    if args.shared_vocab:
        with open(args.shared_vocab, encoding="utf-8") as f:
            shared = json.load(f)
    doc = convert(proto, args.style, args.eos_template, shared)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=None, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
