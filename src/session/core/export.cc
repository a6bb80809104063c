// Markdown export of the settled transcript, written atomically beside the
// target so a failed write never leaves the user's file half replaced.

#include <cerrno>
#include <filesystem>

#include "base/file_write.h"
#include "internal/shared.h"
#include "base/utf8.h"
#include "log.h"

namespace session {

std::optional<std::string> direction_label(const settings::Preferences& prefs) {
  if (prefs.translate_engine == settings::TranslateEngine::Off) return std::nullopt;
  const bool from_zh = prefs.source_lang.size() >= 2 && prefs.source_lang.compare(0, 2, "zh") == 0;
  const bool traditional = prefs.zh_script == settings::ZhScript::Traditional;
  if (from_zh) return traditional ? "繁体中文 → 英语" : "简体中文 → 英语";
  return traditional ? "英语 → 繁体中文" : "英语 → 简体中文";
}

std::string time_label(std::uint64_t start_ms) {
  const std::uint64_t secs = start_ms / 1000;
  char buf[48];
  if (start_ms < 3600000) {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(secs / 60),
                  static_cast<unsigned long long>(secs % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(start_ms / 3600000),
                  static_cast<unsigned long long>((secs % 3600) / 60), static_cast<unsigned long long>(secs % 60));
  }
  return buf;
}

std::string render_transcript_markdown(const std::vector<transcript::Segment>& segments, std::string_view stamp,
                                       const std::optional<std::string>& label) {
  const auto settled = transcript::collect_settled_segments(segments);
  std::string out = "# Quillmere 转写记录\n\n";
  out += "- 导出时间：" + std::string(stamp) + "\n";
  if (label) out += "- 翻译方向：" + *label + "\n";
  out += "- 段落数：" + std::to_string(settled.size()) + "\n\n---\n\n";
  for (const auto* s : settled) {
    out += "**[" + time_label(s->start_ms) + "]** " + std::string(base::utf8::trim_white_space(s->text)) + "\n\n";
    if (s->translation) {
      const auto t = std::string(base::utf8::trim_white_space(*s->translation));
      if (!t.empty()) out += "> " + t + "\n\n";
    }
  }
  return out;
}

tl::expected<std::string, std::string> Session::export_transcript(std::string_view stamp, std::string_view path_text) {
  auto& s = *shared_;
  const auto segments = s.snapshot_segments();
  const auto label = direction_label(s.host.load_prefs());
  std::filesystem::path path{std::string(path_text)};
  // "talk." has an (empty) extension and is kept as it is.
  if (!path.has_extension()) path += ".md";
  const auto text = render_transcript_markdown(segments, stamp, label);
  if (auto r = base::replace_file(path, text); !r) {
    // The target is untouched either way (the text goes to a file beside it
    // first); a full disk is said as such, since freeing space is the remedy.
    const auto& code = r.error().code;
    const bool full = code == std::errc::no_space_on_device || code.value() == EDQUOT;
    return tl::unexpected("写入 " + path.string() + " 失败：" +
                          (full ? "磁盘已满，原文件未改动；请腾出空间或换一个位置后重试（" + code.message() + "）"
                                : code.message()));
  }
  settings::logger("app_lib::commands")->info("转写已导出 path={}", settings::log_field(path.string()));
  return path.string();
}

}  // namespace session
