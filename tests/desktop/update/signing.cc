/*
 * Builds the text of minisign public keys and signature files from raw libsodium output. A key
 * pair and id are drawn once, and each text is then assembled from those public arrays when asked
 * for, so a changed id shows up in later output. The key line and the signature line share one
 * layout: two-letter tag, key id, binary value, then Base64. Signing makes two signatures, the
 * second covering the first plus the trusted comment.
 */
#include "signing.h"

#include <stdexcept>
#include <vector>

#include <sodium.h>

namespace update::testing {

std::string base64(std::string_view bytes) {
  std::vector<char> out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL; building from the C string drops it.
  return std::string(out.data());
}

TestKey::TestKey() {
  // A repeated sodium_init returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(pk.data(), sk.data());
  randombytes_buf(id.data(), id.size());
}

std::string TestKey::public_key() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
  return base64(raw);
}

std::string TestKey::public_key_file() const {
  return "untrusted comment: minisign public key\n" + public_key() + "\n";
}

std::string TestKey::sign(std::string_view data, const SignOptions& options) const {
  unsigned char sig[64];
  if (options.prehashed) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk.data());
  }
  std::string sig_line = options.prehashed ? "ED" : "Ed";
  sig_line.append(reinterpret_cast<const char*>(id.data()), id.size());
  sig_line.append(reinterpret_cast<const char*>(sig), sizeof sig);

  const std::string comment = !options.trusted_comment.empty()
                                  ? options.trusted_comment
                                  : "timestamp:1760000000\tfile:" + options.file + (options.prehashed ? "\thashed" : "");
  // Signing the signature together with the comment ties the two, so a comment moved from another
  // signature fails.
  std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
  global_input += comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), sk.data());
  return "untrusted comment: signature from minisign secret key\n" + base64(sig_line) + "\ntrusted comment: " + comment + "\n" + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
         "\n";
}

}  // namespace update::testing
