// The minisign formats: what is read, what is refused, and what verifies.

#include <gtest/gtest.h>

#include "internal/minisign.h"
#include "signing.h"

namespace update {
namespace {

using testing::base64;
using testing::TestKey;

// Swaps the text of one line, counted from zero, and keeps its line end. The line must exist: a
// failed find returns npos, and npos + 1 wraps to 0, which would restart at the first line. For a
// last line without a newline the count is huge, and replace cuts it to what is left.
std::string replace_line(std::string text, int index, std::string_view with) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  auto end = text.find('\n', start);
  return text.replace(start, end - start, with);
}

TEST(MinisignKey, ReadsTheKeyLineAloneOrInItsFile) {
  TestKey key;
  // The same key three ways: the bare line, the file with its comment line, and the bare line with
  // blanks in front and a Windows line end.
  for (const std::string& text : {key.public_key(), key.public_key_file(), "  " + key.public_key() + "\r\n"}) {
    auto parsed = parse_minisign_public_key(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->key_id, key.id);
    EXPECT_EQ(parsed->key, key.pk);
  }
}

TEST(MinisignKey, RefusesUnsetAndMalformedKeys) {
  TestKey key;
  // A well-formed key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The
  // cases cut this to 41, extend it to 43, or change the algorithm letters.
  std::string raw = "Ed" + std::string(40, 'k');
  struct Case {
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {"", "未配置更新公钥"},
      {"   \n", "未配置更新公钥"},
      {"not base64!", "不是 Base64"},
      {base64(raw.substr(0, 41)), "长度应为 42 字节"},
      {base64(raw + "x"), "长度应为 42 字节"},
      {base64("Ex" + raw.substr(2)), "不是 Ed25519"},
      {key.public_key() + "\n" + key.public_key(), "应为一行"},
      {"untrusted comment: x\n", "只有一行"},
      {"untrusted comment: x\n" + key.public_key() + "\nextra", "只有一行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_minisign_public_key(c.text);
    ASSERT_FALSE(parsed);
    // A distinctive part of the message is matched, so each case must fail for its own reason and
    // not merely fail.
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

TEST(MinisignSignature, ReadsTheFileTextAndItsBase64Form) {
  TestKey key;
  // The tab inside the trusted comment has to survive parsing unchanged, since the global
  // signature covers that text.
  std::string sig_text = key.sign("payload", {.prehashed = true, .trusted_comment = "timestamp:5\tfile:p"});
  for (const std::string& text : {sig_text, base64(sig_text)}) {
    auto sig = parse_minisign_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, SignatureAlgorithm::PrehashedEd);
    EXPECT_EQ(sig->key_id, key.id);
    EXPECT_EQ(sig->trusted_comment, "timestamp:5\tfile:p");
  }
  auto legacy = parse_minisign_signature(key.sign("payload", {.prehashed = false}));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->algorithm, SignatureAlgorithm::Ed);
  // Line ends written by another system.
  std::string crlf;
  // Turns each newline into a carriage return and newline, leaving other characters alone.
  for (char c : sig_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(parse_minisign_signature(crlf));
}

TEST(MinisignSignature, RefusesMissingAndMalformedParts) {
  TestKey key;
  const std::string good = key.sign("payload");
  // The signature line holds 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. Cutting it to 73 makes it one byte short.
  std::string sig_bytes = "ED" + std::string(72, 's');
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  // Each row after the first two damages one part of a good file. For "three lines", the search
  // starts at size - 2 to pass over a newline at the very end, so it finds the one before the
  // fourth line and cuts there.
  const Case cases[] = {
      {"missing", "", "缺少签名"},
      {"neither text nor base64", "%%%", "既不是签名文件"},
      {"no untrusted comment", replace_line(good, 0, "comment: x"), "既不是签名文件"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), "应为四行"},
      {"no trusted comment", replace_line(good, 2, "comment: x"), "缺少 trusted comment"},
      {"signature not base64", replace_line(good, 1, "###"), "签名行不是 Base64"},
      {"short signature", replace_line(good, 1, base64(sig_bytes.substr(0, 73))), "74 字节"},
      {"unknown algorithm", replace_line(good, 1, base64("EX" + sig_bytes.substr(2))), "未知的签名算法"},
      {"global not base64", replace_line(good, 3, "***"), "全局签名行不是 Base64"},
      {"short global", replace_line(good, 3, base64(std::string(63, 'g'))), "64 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_minisign_signature(c.text);
    ASSERT_FALSE(sig);
    EXPECT_NE(sig.error().find(c.error_part), std::string::npos) << sig.error();
  }
}

// Runs the whole check in the order a download would: parse both texts, check the envelope before
// any data, feed the package in pieces, then finish. The first failure ends it and is returned.
tl::expected<void, std::string> verify(const TestKey& key, const std::string& sig_text, std::string_view data,
                                       std::size_t piece = 7) {
  auto pk = parse_minisign_public_key(key.public_key());
  auto sig = parse_minisign_signature(sig_text);
  // This text matches none of the expected messages, so a case whose signature does not even parse
  // fails its test instead of passing as a refusal.
  if (!pk || !sig) return tl::unexpected(std::string("unreadable"));
  if (auto envelope = check_signature_envelope(*pk, *sig); !envelope) return envelope;
  PackageVerifier v(*pk, *sig);
  // Pieces of uneven size, as a download delivers them.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    // substr shortens the last piece by itself: 10000 bytes in pieces of 7 give 1428 full pieces
    // and one of 4.
    if (auto fed = v.update(data.substr(at, piece)); !fed) return fed;
  }
  return v.finish();
}

TEST(MinisignVerify, AcceptsBothAlgorithmsOverTheWholeFile) {
  TestKey key;
  std::string data(10000, '\0');
  // Varied bytes, zeros among them, so data treated as text or pieces fed in the wrong order would
  // be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed);
    auto ok = verify(key, key.sign(data, {.prehashed = prehashed}), data);
    EXPECT_TRUE(ok) << ok.error();
  }
}

TEST(MinisignVerify, RefusesWrongKeysAndTampering) {
  TestKey key;
  TestKey other;
  TestKey same_id_other_key;
  // With the ids equal, comparing ids cannot refuse this key; the signature check itself has to.
  same_id_other_key.id = key.id;
  const std::string data = "the package bytes";
  std::string flipped = data;
  // A single flipped bit with the length unchanged, so just the content can give it away.
  flipped[3] ^= 1;
  const std::string good = key.sign(data);
  struct Case {
    std::string name;
    std::string sig;
    std::string data;
    std::string error_part;
  };
  // In the edited comment row the package bytes are intact, so the refusal must come from the
  // signature over the trusted comment.
  const Case cases[] = {
      {"other key id", other.sign(data), data, "密钥 ID"},
      {"same key id, other key", same_id_other_key.sign(data), data, "可信注释的签名校验失败"},
      {"trusted comment edited", replace_line(good, 2, "trusted comment: timestamp:1\tfile:other"), data,
       "可信注释的签名校验失败"},
      {"package changed (ED)", good, flipped, "文件与签名不符"},
      {"package changed (Ed)", key.sign(data, {.prehashed = false}), flipped, "文件与签名不符"},
      {"package cut short", good, data.substr(0, data.size() - 1), "文件与签名不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(key, c.sig, c.data);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// A legacy signature covers the file itself, which is then held in memory,
// and nothing covers which of the two algorithms a signature claims: a
// large package is accepted only under a prehashed one.
TEST(MinisignVerify, LegacySignaturesOnlyForSmallPackages) {
  TestKey key;
  struct Case {
    std::uint64_t size;
    bool prehashed;
    bool accepted;
  };
  // The limit itself is still accepted for a legacy signature and one byte more is not. The third
  // row has that same size with a prehashed signature, so size alone is no reason to refuse.
  const Case cases[] = {
      {kMaxLegacySignedBytes, false, true},
      {kMaxLegacySignedBytes + 1, false, false},
      {kMaxLegacySignedBytes + 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.prehashed ? " ED" : " Ed"));
    const std::string data(c.size, 'p');
    // Larger pieces than the default of 7 keep the number of update calls low for data this big.
    auto r = verify(key, key.sign(data, {.prehashed = c.prehashed}), data, 65536);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_NE(r.error().find("预哈希（ED）签名"), std::string::npos) << r.error();
    }
  }
}

TEST(MinisignVerify, KeyIdShownAsMinisignShowsIt) {
  KeyId id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // The id is shown as a little-endian number in upper-case hex, so the last byte, 0xef, is
  // printed first and the first byte, 0x01, last.
  EXPECT_EQ(key_id_text(id), "EFCDAB8967452301");
}

}  // namespace
}  // namespace update
