/*
 * Vets a transducer model's files before they reach the speech library, so that a bad model gives
 * an error text rather than ending the process. check_model_files first opens each file, then
 * looks at the encoder's model_type, then compares the decoder's vocab_size with the ids in the
 * token file. Both metadata lookups go through read_onnx_metadata, which walks the protobuf wire
 * format field by field and loads nothing but the metadata entries. A file it cannot follow yields
 * nullopt, and the checks that depend on it are then skipped.
 */
#include "session/asr/internal/model_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "base/utf8.h"

namespace asr::internal {
namespace {

namespace fs = std::filesystem;

// Top-level ModelProto field holding the metadata (repeated StringStringEntryProto).
constexpr std::uint64_t kMetadataField = 14;
// A metadata entry larger than this is not one sherpa writes; treat the file as unknown.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;

// Base-128 number, low seven bits first; a set high bit means another byte follows. Bytes AC 02
// give 0x2C + (2 << 7) = 300. False at the end of the file, or when the tenth byte still asks for
// more.
bool read_varint(std::istream& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const int c = in.get();
    if (c == EOF) return false;
    v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// The same decoding over bytes in memory. pos moves past whatever was consumed, also when the
// result is false.
bool read_varint(std::string_view s, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < s.size(); shift += 7) {
    const auto c = static_cast<unsigned char>(s[pos++]);
    v |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

// One StringStringEntryProto: field 1 key, field 2 value.
bool parse_entry(std::string_view s, std::string& key, std::string& value) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::uint64_t tag = 0, len = 0;
    // The low three bits of a tag are the wire type, and 2 means length-prefixed. Comparing len
    // with the bytes left, rather than pos + len with the size, cannot wrap for a huge len.
    if (!read_varint(s, pos, tag) || (tag & 7) != 2 || !read_varint(s, pos, len) || len > s.size() - pos) return false;
    const auto field = tag >> 3;
    // Other fields are stepped over. A repeated field keeps its last value, and an absent one
    // leaves the string as the caller passed it.
    if (field == 1) key.assign(s.substr(pos, len));
    if (field == 2) value.assign(s.substr(pos, len));
    pos += len;
  }
  return true;
}

EngineError load_error(std::string text) { return EngineError{EngineErrorKind::ModelLoad, std::move(text)}; }

std::string shown(const fs::path& p) { return base::utf8::lossy(p.string()); }

tl::expected<void, EngineError> check_readable(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may overwrite errno.
    const int err = errno;
    return tl::unexpected(load_error("无法读取模型文件 " + shown(p) + "：" + std::generic_category().message(err)));
  }
  ::close(fd);
  return {};
}

// The whole text must be decimal digits: "500" gives 500, while "", "-1", "500 " and a number
// beyond 64 bits give nullopt.
std::optional<std::uint64_t> to_count(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// An empty map means a well-formed file without metadata; nullopt means the file could not be
// opened, is empty or does not parse. If a key occurs twice, the later entry wins.
std::optional<std::map<std::string, std::string>> read_onnx_metadata(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  std::map<std::string, std::string> meta;
  while (true) {
    // The message may end only between fields; running out of bytes inside one is a failure.
    if (in.peek() == std::char_traits<char>::eof()) break;  // the end of the message
    std::uint64_t tag = 0;
    if (!read_varint(in, tag)) return std::nullopt;
    std::uint64_t skip = 0;
    switch (tag & 7) {
      // A varint has no length to skip by, so it is read and dropped. The continue goes to the
      // outer loop, past the skipping below.
      case 0: {
        std::uint64_t ignored = 0;
        if (!read_varint(in, ignored)) return std::nullopt;
        continue;
      }
      case 1: skip = 8; break;
      case 5: skip = 4; break;
      case 2:
        if (!read_varint(in, skip)) return std::nullopt;
        break;
      default: return std::nullopt;  // groups and unknown wire types: not an ONNX file we know
    }
    const auto here = static_cast<std::uint64_t>(in.tellg());
    // Seeking beyond the end of a file does not fail by itself, so a truncated file would look
    // like a clean end. With size 100 and here 90, a skip of 11 exceeds the 10 bytes left and is
    // refused. A failed tellg becomes a huge number, which min clamps to zero bytes left.
    if (skip > size - std::min<std::uint64_t>(here, size)) return std::nullopt;
    if ((tag >> 3) == kMetadataField && (tag & 7) == 2) {
      if (skip > kMaxEntryBytes) return std::nullopt;
      std::string bytes(skip, '\0');
      if (!in.read(bytes.data(), static_cast<std::streamsize>(skip))) return std::nullopt;
      std::string key, value;
      if (!parse_entry(bytes, key, value)) return std::nullopt;
      meta[key] = value;
    } else {
      // Weights and graph data are passed over without being read, which keeps the walk cheap for
      // large models.
      in.seekg(static_cast<std::streamoff>(skip), std::ios::cur);
      if (!in) return std::nullopt;
    }
  }
  return meta;
}

// Stops at the first problem. Readability comes first, so a missing or forbidden file is reported
// as such and not as bad metadata.
tl::expected<void, EngineError> check_model_files(const TransducerFiles& files) {
  for (const auto* p : {&files.tokens, &files.encoder, &files.decoder, &files.joiner}) {
    if (auto ok = check_readable(*p); !ok) return ok;
  }

  // Without a known model_type the library dereferences a model it never built.
  if (auto meta = read_onnx_metadata(files.encoder)) {
    auto it = meta->find("model_type");
    if (it == meta->end()) return tl::unexpected(load_error("编码器 " + shown(files.encoder) + " 的元数据缺少 model_type"));
    static const std::unordered_set<std::string> kKnown = {"conformer", "ebranchformer", "lstm", "zipformer",
                                                           "zipformer2"};
    if (!kKnown.contains(it->second)) {
      return tl::unexpected(load_error("编码器 " + shown(files.encoder) + " 的 model_type「" + base::utf8::lossy(it->second) +
                                       "」不是支持的流式模型类型"));
    }
  }

  // Missing keys end the process inside the library; a token id without a
  // symbol aborts it at the first word decoded.
  auto meta = read_onnx_metadata(files.decoder);
  if (!meta) return {};
  for (const char* key : {"vocab_size", "context_size"}) {
    if (!meta->contains(key)) {
      return tl::unexpected(load_error("解码器 " + shown(files.decoder) + " 的元数据缺少 " + key));
    }
  }
  // The loop above proved that both keys exist, so at() cannot throw. context_size needs only to
  // be present; its value is not looked at.
  const auto vocab = to_count(meta->at("vocab_size"));
  if (!vocab) {
    return tl::unexpected(load_error("解码器 " + shown(files.decoder) + " 的 vocab_size「" +
                                     base::utf8::lossy(meta->at("vocab_size")) + "」不是数字"));
  }
  std::ifstream tokens(files.tokens, std::ios::binary);
  // A set, so an id listed twice counts once.
  std::unordered_set<std::uint64_t> ids;
  std::string line;
  while (std::getline(tokens, line)) {
    // "symbol id": the id is the last field (a symbol may itself be blank).
    const auto end = line.find_last_not_of(" \t\r");
    if (end == std::string::npos) continue;
    // For "HELLO 42\r" end is at the '2' and begin at the space, leaving "42". A line without a
    // separator is taken whole as the id.
    const auto begin = line.find_last_of(" \t", end);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::string last = line.substr(from, end + 1 - from);
    // Ids at or above vocab_size are ignored. The set therefore reaches vocab_size only when every
    // id from 0 to vocab_size - 1 has a line; extra entries cannot make up for a gap.
    if (auto id = to_count(last); id && *id < *vocab) ids.insert(*id);
  }
  if (ids.size() < *vocab) {
    return tl::unexpected(load_error(shown(files.tokens) + " 只给出了 " + std::to_string(ids.size()) +
                                     " 个词表项，解码器的词表有 " + std::to_string(*vocab) + " 项"));
  }
  return {};
}

}  // namespace asr::internal
