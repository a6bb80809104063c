#pragma once
// Model folders laid out like the built-in translation model: one folder per
// direction with model.bin and the two tokenizer definitions (in a
// qm_test::TempFolder).

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace translate_test {

// A Marian-shaped tokenizer.json (Strip/Replace normalizer, Metaspace, Unigram
// over `vocab` with equal scores, "</s>" and "<unk>" special, no template).
std::string tokenizer_json(const std::vector<std::string>& vocab);

void write_file(const std::filesystem::path& path, const std::string& text);

// tests/nmt/engine/fixtures: the engine's tiny test models.
std::filesystem::path engine_fixtures();

// Copies an engine fixture into <root>/<direction> and adds the two tokenizers.
void install_direction(const std::filesystem::path& root, const std::string& direction, const std::string& fixture);

}  // namespace translate_test
