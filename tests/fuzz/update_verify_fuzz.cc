// The package signature check with a key pair of its own whose secret half is
// known here. An input is a minisign signature file, a NUL, then the package
// bytes; the seeds are the packages this key signed (make_verify_seeds.py).
// Whatever mutations do to the signature lines, the trusted comment or the
// package, a package that passes every check must be exactly one that the key
// signed, under the comment it was signed with, and a legacy "Ed" signature
// passes only for a package within its size limit.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "internal/minisign.h"

namespace {

// Small, so that mutations reach the limit.
constexpr std::uint64_t kLegacyLimit = 64;

struct Signed {
  bool prehashed;
  std::string_view comment;
  std::string_view package;
};

// What the key signed (the seeds hold these, and one more: a legacy
// signature over a package above kLegacyLimit, which must never pass).
constexpr Signed kSigned[] = {
    {true, "timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz\thashed",
     "quillmere 0.3.0 package: bin/quillmere, lib/, share/quillmere/version.txt = 0.3.0\n"},
    {false, "timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz", "small legacy package"},
    {true, "timestamp:1750000000\tfile:quillmere-0.2.9.tar.gz\thashed", "quillmere 0.2.9 package\n"},
};

struct KeyPair {
  update::MinisignPublicKey pub;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
};

// Seed bytes 1..32 and key id bytes 1..8 (shown as 0807060504030201).
const KeyPair& fixed_key() {
  static const KeyPair key = [] {
    FUZZ_CHECK(sodium_init() >= 0);
    KeyPair k;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i + 1);
    crypto_sign_seed_keypair(k.pub.key.data(), k.secret.data(), seed.data());
    for (std::size_t i = 0; i < k.pub.key_id.size(); ++i) k.pub.key_id[i] = static_cast<std::uint8_t>(i + 1);
    return k;
  }();
  return key;
}

// Ed25519 signatures are deterministic: what the key signs over `message` is this.
std::array<unsigned char, 64> signature_over(std::string_view message) {
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       fixed_key().secret.data());
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view text = input.substr(0, nul);
  const std::string_view package = input.substr(nul + 1);
  const auto& key = fixed_key();

  auto sig = update::parse_minisign_signature(text);
  if (!sig) {
    FUZZ_CHECK(!sig.error().empty());
    return 0;
  }
  auto envelope = update::check_signature_envelope(key.pub, *sig);
  if (!envelope) FUZZ_CHECK(!envelope.error().empty());

  // Fed in uneven pieces, as a download delivers them; a refused piece ends it.
  update::PackageVerifier verifier(key.pub, *sig, kLegacyLimit);
  bool fed_all = true;
  for (std::size_t at = 0; at < package.size() && fed_all; at += 7) {
    auto fed = verifier.update(package.substr(at, 7));
    if (!fed) {
      FUZZ_CHECK(!fed.error().empty());
      fed_all = false;
    }
  }
  auto whole = verifier.finish();
  if (!whole) {
    FUZZ_CHECK(!whole.error().empty());
    return 0;
  }
  // Accepted: the envelope held, every piece was taken, and it is one of ours.
  FUZZ_CHECK(envelope && fed_all);
  const bool prehashed = sig->algorithm == update::SignatureAlgorithm::PrehashedEd;
  if (!prehashed) FUZZ_CHECK(package.size() <= kLegacyLimit);
  bool known = false;
  for (const auto& s : kSigned) {
    known = known || (s.prehashed == prehashed && s.comment == sig->trusted_comment && s.package == package);
  }
  FUZZ_CHECK(known);
  // And carried in the one encoding the key gives it, no other that verifies.
  std::string message(package);
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(package.data()),
                       package.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  FUZZ_CHECK(signature_over(message) == sig->signature);
  std::string global_input(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_input += sig->trusted_comment;
  FUZZ_CHECK(signature_over(global_input) == sig->global_signature);
  return 0;
}
