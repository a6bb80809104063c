// Reading minisign keys and signatures, and checking them with libsodium.

#include "internal/minisign.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace update {
namespace {

// Both prefixes include the trailing space, so the text after them starts at the comment's first
// character.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  static std::once_flag once;
  // sodium_init answers 1 when the library is already initialised, so only negative values are
  // failures. If the lambda throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [] {
    // Only fails when the system has no usable random source, which the
    // verification never needs; a failure here would be a broken libsodium.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Strict standard Base64 (with padding); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return std::nullopt;
  // Four characters decode to three bytes, and the extra 3 cover a rounded-down remainder. A
  // 56-character key line gets 45 bytes of room and fills 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No ignorable characters are given, so a blank or line break inside the text stops decoding.
  // Because an end pointer is passed, the decoder reports where it stopped instead of failing,
  // hence the check that it reached the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The signed bytes are the 64 signature bytes followed directly by the trusted comment, in that
// order. Changing either one breaks the check; the algorithm bytes and key id are not part of it.
tl::expected<void, std::string> verify_global(const MinisignPublicKey& key, const MinisignSignature& sig) {
  std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return tl::unexpected(std::string("可信注释的签名校验失败"));
  }
  return {};
}

}  // namespace

tl::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(trim(text));
  if (lines.empty()) return tl::unexpected(std::string("未配置更新公钥"));
  std::string_view line = lines[0];
  if (starts_with(line, kUntrusted)) {
    if (lines.size() != 2) return tl::unexpected(std::string("更新公钥格式无效：注释行之后应只有一行密钥"));
    line = lines[1];
  } else if (lines.size() != 1) {
    return tl::unexpected(std::string("更新公钥格式无效：应为一行 Base64 文本"));
  }
  auto raw = base64_decode(trim(line));
  if (!raw) return tl::unexpected(std::string("更新公钥格式无效：不是 Base64 文本"));
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
  // copy offsets 2 and 10. This test also keeps the copies below within the buffer.
  if (raw->size() != 42) {
    return tl::unexpected("更新公钥格式无效：长度应为 42 字节，实为 " + std::to_string(raw->size()) + " 字节");
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return tl::unexpected(std::string("更新公钥格式无效：不是 Ed25519 公钥"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

tl::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  // Declared outside the branch because `text`, and later the lines, point into it until the
  // function returns.
  std::string decoded;
  text = trim(text);
  if (text.empty()) return tl::unexpected(std::string("更新包缺少签名"));
  if (!starts_with(text, kUntrusted)) {
    // Update manifests carry the signature file Base64-encoded.
    auto raw = base64_decode(text);
    if (!raw) return tl::unexpected(std::string("签名格式无效：既不是签名文件也不是其 Base64 文本"));
    decoded.assign(raw->begin(), raw->end());
    text = decoded;
  }
  auto lines = split_lines(text);
  auto bad = [](std::string_view why) { return tl::unexpected("签名格式无效：" + std::string(why)); };
  if (lines.empty() || !starts_with(lines[0], kUntrusted)) return bad("缺少 untrusted comment 行");
  if (lines.size() != 4) return bad("应为四行（注释、签名、可信注释、全局签名）");
  if (!starts_with(lines[2], kTrusted)) return bad("缺少 trusted comment 行");

  auto sig_raw = base64_decode(trim(lines[1]));
  if (!sig_raw) return bad("签名行不是 Base64 文本");
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74, so the fixed offsets below stay in
  // range.
  if (sig_raw->size() != 74) return bad("签名长度应为 74 字节，实为 " + std::to_string(sig_raw->size()) + " 字节");
  MinisignSignature sig;
  if ((*sig_raw)[0] == 'E' && (*sig_raw)[1] == 'd') sig.algorithm = SignatureAlgorithm::Ed;
  else if ((*sig_raw)[0] == 'E' && (*sig_raw)[1] == 'D') sig.algorithm = SignatureAlgorithm::PrehashedEd;
  else return bad("未知的签名算法");
  std::memcpy(sig.key_id.data(), sig_raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), sig_raw->data() + 10, 64);

  // The comment is not trimmed, because verify_global() checks its exact bytes; dropping a
  // trailing blank would make a valid signature fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global_raw = base64_decode(trim(lines[3]));
  if (!global_raw) return bad("全局签名行不是 Base64 文本");
  if (global_raw->size() != 64) {
    return bad("全局签名长度应为 64 字节，实为 " + std::to_string(global_raw->size()) + " 字节");
  }
  std::memcpy(sig.global_signature.data(), global_raw->data(), 64);
  return sig;
}

// Walks the tab-separated fields and returns the first that starts with "file:". In
// "timestamp:1760000000\tfile:quillmere-0.3.0.tar.gz\thashed" that is the second field. An empty
// name after "file:" comes back as an empty string, not nullopt.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  for (;;) {
    auto tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    if (starts_with(field, kFile)) return std::string(field.substr(kFile.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

std::string key_id_text(const KeyId& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The last byte is printed first, since the id is stored little-endian: bytes 01 02 03 04 05 06
  // 07 08 read "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += hex[*it >> 4];
    out += hex[*it & 15];
  }
  return out;
}

tl::expected<void, std::string> check_signature_envelope(const MinisignPublicKey& key,
                                                         const MinisignSignature& sig) {
  ensure_sodium();
  // Comparing ids first gives a clear message when another key was used. The id by itself proves
  // nothing; the signature check after it does.
  if (sig.key_id != key.key_id) {
    return tl::unexpected("签名的密钥 ID " + key_id_text(sig.key_id) + " 与内置公钥的 " + key_id_text(key.key_id) +
                          " 不符");
  }
  return verify_global(key, sig);
}

struct PackageVerifier::State {
  crypto_generichash_state digest;
  std::string whole;  // "Ed" only
  // Non-empty once the file was refused. update() and finish() both test it first, which makes the
  // refusal final.
  std::string refusal;
};

PackageVerifier::PackageVerifier(const MinisignPublicKey& key, const MinisignSignature& sig,
                                 std::uint64_t max_legacy_bytes)
    : key_(key), sig_(sig), max_legacy_bytes_(max_legacy_bytes), state_(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed, with the full 64-byte output. BLAKE2b mixes the output length into its result, so
  // finish() has to ask for the same size.
  crypto_generichash_init(&state_->digest, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageVerifier::~PackageVerifier() = default;

tl::expected<void, std::string> PackageVerifier::update(std::string_view bytes) {
  if (!state_->refusal.empty()) return tl::unexpected(state_->refusal);
  if (sig_.algorithm == SignatureAlgorithm::Ed) {
    // Compares with the room left, which cannot wrap because the held bytes never exceed the
    // limit, while a sum could overflow. With a limit of 16777216 and 16777000 bytes held, a chunk
    // of 216 still fits and one of 217 is refused.
    if (bytes.size() > max_legacy_bytes_ - state_->whole.size()) {
      state_->refusal = "旧式（Ed）签名只用于不超过 " + std::to_string(max_legacy_bytes_) +
                        " 字节的更新包，更大的更新包须用预哈希（ED）签名";
      // Gives the held memory back at once; the emptied buffer is not verified later, because
      // finish() stops at the refusal.
      state_->whole.clear();
      state_->whole.shrink_to_fit();
      return tl::unexpected(state_->refusal);
    }
    state_->whole.append(bytes);
  } else {
    crypto_generichash_update(&state_->digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  return {};
}

// Call it once, after the last update(): taking the digest closes the hash state. Until it
// succeeds, the bytes fed in are unverified.
tl::expected<void, std::string> PackageVerifier::finish() {
  if (!state_->refusal.empty()) return tl::unexpected(state_->refusal);
  if (auto envelope = check_signature_envelope(key_, sig_); !envelope) return envelope;
  int rc;
  if (sig_.algorithm == SignatureAlgorithm::Ed) {
    rc = crypto_sign_verify_detached(sig_.signature.data(), reinterpret_cast<const unsigned char*>(state_->whole.data()),
                                     state_->whole.size(), key_.key.data());
  } else {
    // For "ED" the signed message is this 64-byte digest and not the file, so the memory needed
    // does not grow with the package.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->digest, digest, sizeof digest);
    rc = crypto_sign_verify_detached(sig_.signature.data(), digest, sizeof digest, key_.key.data());
  }
  if (rc != 0) return tl::unexpected(std::string("更新包的签名校验失败：文件与签名不符"));
  return {};
}

}  // namespace update
