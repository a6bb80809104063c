#pragma once
// Minisign keys and signatures made in the test with libsodium, in the
// files' own text forms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace update::testing {

std::string base64(std::string_view bytes);

class TestKey {
 public:
  TestKey();  // a fresh key pair with a random key id
  // The one Base64 line of the public key file.
  std::string public_key() const;
  std::string public_key_file() const;  // with its untrusted comment line

  struct SignOptions {
    bool prehashed = true;  // "ED"; false: "Ed"
    // The signed file's name, as `minisign -Sm <file>` writes it into its
    // default trusted comment.
    std::string file = "quillmere-0.3.0.tar.gz";
    // Empty: minisign's default comment for `file`.
    std::string trusted_comment{};
  };
  // The signature file's text.
  std::string sign(std::string_view data, const SignOptions& options) const;
  std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }

  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
};

}  // namespace update::testing
