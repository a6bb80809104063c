#pragma once
// The minisign key and signature formats, read by us and checked with
// libsodium (Ed25519, BLAKE2b-512).
//
//   auto key = update::parse_minisign_public_key(built_in_key_text);
//   auto sig = update::parse_minisign_signature(signature_text);
//   if (auto ok = update::check_signature_envelope(*key, *sig); !ok) ...  // key id, trusted comment
//   update::PackageVerifier v(*key, *sig);
//   v.update(chunk); ...                                                  // as the bytes arrive
//   if (auto ok = v.finish(); !ok) ...                                    // the whole file
//
// Public key: one Base64 line (2 bytes "Ed", 8 bytes key id, 32 bytes
// Ed25519 key), alone or after an "untrusted comment:" line.
// Signature file: "untrusted comment: …", a Base64 line (2 bytes algorithm,
// 8 bytes key id, 64 bytes signature), "trusted comment: …", and a Base64
// line holding the global signature over the signature bytes followed by
// the trusted comment. Algorithm "Ed" signs the file itself, "ED" signs its
// BLAKE2b-512 digest (what current signers write).
//
// Errors: Chinese texts for the user. Thread-safety: values; a verifier is
// used by one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { Ed, PrehashedEd };

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::PrehashedEd;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

tl::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The signature file's text, or that text Base64-encoded (as update manifests carry it).
tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The "file:" field of a trusted comment as minisign writes it by default
// ("timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz\thashed"): the name
// of the file that was signed. nullopt when the comment has none.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

// Key ids are shown as minisign shows them: 16 upper-case hex digits of the
// little-endian number.
std::string key_id_text(const KeyId& id);

// What can be checked before the file is fetched: the key id and the
// trusted comment's global signature.
tl::expected<void, std::string> check_signature_envelope(const MinisignPublicKey& key,
                                                         const MinisignSignature& sig);

// The largest file a legacy "Ed" signature is accepted for. Such a signature
// covers the file itself, so the file is held in memory until it is checked;
// its algorithm bytes are not covered by the global signature, so whoever
// serves the signature could ask that of a package of any size. Packages
// above this need "ED".
inline constexpr std::uint64_t kMaxLegacySignedBytes = std::uint64_t{16} << 20;  // the updater's default too

// Checks the signature of a file fed in pieces. "Ed" signatures need the
// whole file at once, so it is kept in memory for them, up to
// `max_legacy_bytes`; "ED" needs only the running digest.
class PackageVerifier {
 public:
  PackageVerifier(const MinisignPublicKey& key, const MinisignSignature& sig,
                  std::uint64_t max_legacy_bytes = kMaxLegacySignedBytes);
  ~PackageVerifier();
  PackageVerifier(const PackageVerifier&) = delete;
  PackageVerifier& operator=(const PackageVerifier&) = delete;

  // Fails (and keeps failing, finish() too) once an "Ed"-signed file grows
  // past its limit; the caller stops reading then.
  tl::expected<void, std::string> update(std::string_view bytes);
  // Also re-checks the envelope, so a caller cannot skip it.
  tl::expected<void, std::string> finish();

 private:
  struct State;
  MinisignPublicKey key_;
  MinisignSignature sig_;
  std::uint64_t max_legacy_bytes_;
  std::unique_ptr<State> state_;
};

}  // namespace update
