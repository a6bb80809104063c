/*
 * Finds the token file and the three ONNX networks of a transducer model in one folder. The folder
 * is listed once, and that listing serves both to choose each network by name and to show the user
 * what is there when something is missing. Only names and file types are examined here, not
 * contents.
 */
#include <string>
#include <system_error>
#include <vector>

#include "session/asr/asr.h"
#include "base/utf8.h"

namespace asr {
namespace {

namespace fs = std::filesystem;

// Matching and messages use text, while the returned path is built from name, so a file whose name
// is not valid UTF-8 can still be opened.
struct Listed {
  std::string text;  // the name as text (invalid bytes replaced)
  fs::path name;     // the name as the file system has it
};

std::string join(const std::vector<Listed>& listing) {
  std::string out;
  for (const auto& e : listing) {
    if (!out.empty()) out += ", ";
    out += e.text;
  }
  return out;
}

// The dots count: "encoder.int8.onnx" matches, "encoder-int8.onnx" does not.
bool contains_int8(const std::string& s) { return s.find(".int8.") != std::string::npos; }

// Takes the first file of the wanted precision, else the first that fits the role at all. Given
// "decoder.int8.onnx" and "decoder.onnx" with prefer_int8 false, the second is chosen; if only the
// int8 file exists, it is used. Several equal candidates are settled by directory order, which is
// unspecified.
tl::expected<fs::path, EngineError> pick_model_file(const std::vector<Listed>& listing, const fs::path& dir,
                                                    const std::string& role, bool prefer_int8) {
  // Both point into listing, which must not change while they are in use.
  const Listed* first = nullptr;
  const Listed* preferred = nullptr;
  for (const auto& e : listing) {
    const auto& n = e.text;
    // rfind from position 0 matches only at the start. The size test must precede the compare, as
    // size() - 5 would wrap for a shorter name.
    if (n.rfind(role, 0) != 0 || n.size() < 5 || n.compare(n.size() - 5, 5, ".onnx") != 0) continue;
    if (!first) first = &e;
    if (!preferred && contains_int8(n) == prefer_int8) preferred = &e;
  }
  if (!first) {
    const std::string shown = listing.empty() ? "(空)" : join(listing);
    return tl::unexpected(EngineError{EngineErrorKind::MissingFiles, base::utf8::lossy(dir.string()) + "/" +
                                                                         role + "*.onnx\n目录实际内容：" + shown});
  }
  return dir / (preferred ? preferred : first)->name;
}

}  // namespace

tl::expected<TransducerFiles, EngineError> find_transducer_files(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return tl::unexpected(EngineError{EngineErrorKind::ModelLoad, "无法读取模型目录 " +
                                                                      base::utf8::lossy(dir.string()) + "：" +
                                                                      ec.message()});
  }
  std::vector<Listed> listing;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Kept apart from ec, so one unreadable entry is passed over without looking like a failure of
    // the whole walk.
    std::error_code entry_ec;
    // Links are followed; folders and entries whose status cannot be read are left out.
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    auto name = it->path().filename();
    listing.push_back({base::utf8::lossy(name.string()), name});
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its own check. Testing again here keeps a partial listing from being reported as
  // missing files.
  if (ec) {
    return tl::unexpected(EngineError{EngineErrorKind::ModelLoad, "无法读取模型目录 " +
                                                                      base::utf8::lossy(dir.string()) + "：" +
                                                                      ec.message()});
  }

  TransducerFiles files;
  files.tokens = dir / "tokens.txt";
  std::error_code tokens_ec;
  if (!fs::is_regular_file(files.tokens, tokens_ec)) {
    return tl::unexpected(EngineError{EngineErrorKind::MissingFiles,
                                      base::utf8::lossy(files.tokens.string()) + "\n目录实际内容：" + join(listing)});
  }
  // Quantised files are preferred for the encoder and joiner, full precision for the decoder. The
  // order also decides which missing role is reported first.
  auto encoder = pick_model_file(listing, dir, "encoder", true);
  if (!encoder) return tl::unexpected(encoder.error());
  auto decoder = pick_model_file(listing, dir, "decoder", false);
  if (!decoder) return tl::unexpected(decoder.error());
  auto joiner = pick_model_file(listing, dir, "joiner", true);
  if (!joiner) return tl::unexpected(joiner.error());
  files.encoder = *encoder;
  files.decoder = *decoder;
  files.joiner = *joiner;
  return files;
}

}  // namespace asr
