// Reading latest.json.

#include "desktop/update/internal/manifest.h"

#include <nlohmann/json.hpp>

namespace update {

tl::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  // With exceptions turned off, broken JSON yields a discarded value, which the next line turns
  // into an ordinary error.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(std::string("更新清单不是有效的 JSON 对象"));
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return tl::unexpected(std::string("更新清单缺少 version"));
  Manifest m;
  m.version_text = version->get<std::string>();
  // "v0.3.0" is kept as "0.3.0", while the error below quotes the text as the manifest wrote it.
  if (!m.version_text.empty() && m.version_text[0] == 'v') m.version_text.erase(0, 1);
  auto parsed = parse_version(m.version_text);
  if (!parsed) return tl::unexpected("更新清单的版本号无效：" + version->get<std::string>());
  m.version = *parsed;
  // Notes are optional: a missing or non-text value leaves the field unset and does not reject the
  // manifest.
  if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) m.notes = notes->get<std::string>();

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return tl::unexpected(std::string("更新清单缺少 platforms"));
  auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end() || !entry->is_object()) {
    return tl::unexpected("更新清单中没有本平台（" + std::string(kPlatformKey) + "）的更新包");
  }
  auto url = entry->find("url");
  // An empty address is treated like a missing one, so a returned manifest has a non-empty url.
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty()) {
    return tl::unexpected("更新清单中本平台（" + std::string(kPlatformKey) + "）的更新包缺少 url");
  }
  m.url = url->get<std::string>();
  // A missing signature is not an error here; the field stays empty, and
  // parse_minisign_signature() refuses empty text.
  if (auto sig = entry->find("signature"); sig != entry->end() && sig->is_string()) m.signature = sig->get<std::string>();
  return m;
}

}  // namespace update
