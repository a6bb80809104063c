// Refuses decoded output that looks like the wrong direction or a model
// stuck in a loop: empty, unknown-token marks, or one character dominating.
#include <cmath>
#include <map>

#include "base/utf8.h"
#include "session/translate/internal/text.h"
#include "session/translate/translate.h"

namespace translate {

std::optional<std::string> check_translation_output(std::string_view text) {
  const std::string trimmed(base::utf8::trim_white_space(text));
  if (trimmed.empty()) return "空译文";
  if (trimmed.find("<unk>") != std::string::npos) return "含 <unk>";
  if (trimmed.find("\u2047") != std::string::npos) return "含 ⁇";

  std::vector<std::string> chars;
  for (auto& c : internal::split_chars(trimmed)) {
    if (!base::utf8::is_white_space(base::utf8::decode(c, 0).code_point)) chars.push_back(std::move(c));
  }
  const std::size_t n = chars.size();
  if (n <= 3) return std::nullopt;

  // Most frequent character; on a tie the one seen first.
  std::map<std::string, std::size_t> counts;
  for (const auto& c : chars) ++counts[c];
  std::string top;
  std::size_t k = 0;
  for (const auto& c : chars) {
    if (counts[c] > k) {
      k = counts[c];
      top = c;
    }
  }
  if (k == n) return "整串重复同一字符「" + top + "」×" + std::to_string(n);
  const float share = static_cast<float>(k) / static_cast<float>(n);
  if (n > 7 && share >= 0.6f) {
    const float percent = share * 100.0f;
    return "重复输出：「" + top + "」占 " + std::to_string(static_cast<long>(std::nearbyint(percent))) + "%";
  }
  std::size_t run = 1;
  while (run < n && chars[n - 1 - run] == chars[n - 1]) ++run;
  if (run >= 4) return "尾部重复「" + chars[n - 1] + "」×" + std::to_string(run);
  return std::nullopt;
}

}  // namespace translate
