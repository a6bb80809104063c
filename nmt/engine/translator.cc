#include "nmt.h"

namespace nmt {

tl::expected<std::unique_ptr<Translator>, Error> Translator::load(
    const std::filesystem::path& folder) {
  return tl::unexpected(Error{"the translation engine is not built yet"});
}

tl::expected<std::vector<Translator::Result>, Error> Translator::translate_batch(
    const std::vector<std::vector<std::string>>& sources, const TranslateOptions& options) {
  std::vector<Result> results;
  results.reserve(sources.size());
  for (const auto& source : sources) {
    auto tokens = translate(source, options);
    if (!tokens) return tl::unexpected(tokens.error());
    results.push_back(Result{{std::move(*tokens)}});
  }
  return results;
}

}  // namespace nmt
