/*
 * Builds translation model folders out of the engine's small test fixtures. install_direction
 * copies a fixture, reads its vocabularies on the way and writes a tokenizer file for each side
 * from them. A token's position in its list becomes its id, so the order has to survive from
 * read_vocabulary to tokenizer_json.
 */
#include "fixture_models.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace translate_test {

// The vocabulary "</s>", "<unk>", "▁a" gives the scores 0, 0 and -1, unk_id 1 and added tokens
// with ids 0 and 1. With equal scores the split into the fewest pieces wins: one piece costs -1,
// two cost -2.
std::string tokenizer_json(const std::vector<std::string>& vocab) {
  using nlohmann::json;
  // Has to start as an array: on an object, push_back with a string and a value would add a member
  // instead of a pair.
  json pieces = json::array();
  json added = json::array();
  std::size_t unk = 0;
  for (std::size_t i = 0; i < vocab.size(); ++i) {
    const bool special = vocab[i] == "</s>" || vocab[i] == "<unk>" || vocab[i] == "<pad>";
    pieces.push_back({vocab[i], special ? 0.0 : -1.0});
    if (vocab[i] == "<unk>") unk = i;
    if (special) {
      added.push_back({{"id", i}, {"content", vocab[i]}, {"single_word", false}, {"lstrip", false},
                       {"rstrip", false}, {"normalized", false}, {"special", true}});
    }
  }
  // Trailing blanks go first, then runs of blanks become one mark, and Metaspace handles single
  // blanks. So "a  b " ends up as "▁a" and "▁b".
  json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}},
          {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", "▁"}}}}}},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"model", {{"type", "Unigram"}, {"unk_id", unk}, {"vocab", pieces}, {"byte_fallback", false}}},
  };
  return doc.dump();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

std::vector<std::string> read_vocabulary(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> tokens;
  if (file.extension() == ".json") return nlohmann::json::parse(in).get<std::vector<std::string>>();
  // Empty lines are kept, since dropping one would shift every later id.
  for (std::string line; std::getline(in, line);) tokens.push_back(line);
  return tokens;
}

}  // namespace

std::filesystem::path engine_fixtures() { return std::filesystem::path(QM_SOURCE_DIR) / "tests/nmt/engine/fixtures"; }

void install_direction(const std::filesystem::path& root, const std::string& direction, const std::string& fixture) {
  namespace fs = std::filesystem;
  const fs::path from = engine_fixtures() / fixture;
  const fs::path to = root / direction;
  fs::create_directories(to);
  std::vector<std::string> source, target;
  for (const auto& entry : fs::directory_iterator(from)) {
    const auto name = entry.path().filename().string();
    if (name == "golden.json") continue;
    // Throws if the file is already there, so a direction can be installed only once under a root.
    fs::copy_file(entry.path(), to / name);
    if (name.rfind("shared_vocabulary", 0) == 0) source = target = read_vocabulary(entry.path());
    if (name.rfind("source_vocabulary", 0) == 0) source = read_vocabulary(entry.path());
    if (name.rfind("target_vocabulary", 0) == 0) target = read_vocabulary(entry.path());
  }
  write_file(to / "source-tokenizer.json", tokenizer_json(source));
  write_file(to / "target-tokenizer.json", tokenizer_json(target));
}

}  // namespace translate_test
