/*
 * Stands in for a real translator: it waits, then returns the input behind a marker, or fails at a
 * fixed interval. Like the real one, it refuses work until init() has run.
 */
#include <thread>

#include "session/translate/translate.h"

namespace translate {

MockTranslator::MockTranslator(std::chrono::milliseconds delay, std::uint32_t fail_every, Sleep sleep)
    : delay_(delay), fail_every_(fail_every), sleep_(std::move(sleep)) {
  // Calling an empty std::function would throw, so a real sleep fills the gap.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

tl::expected<void, TranslateError> MockTranslator::init(const settings::TranslateConfig&) {
  ready_ = true;
  return {};
}

tl::expected<std::string, TranslateError> MockTranslator::translate(std::string_view text) {
  if (!ready_) return tl::unexpected(TranslateError{TranslateErrorKind::NotInitialized, {}});
  sleep_(delay_);
  ++counter_;  // unsigned: wraps
  // With fail_every_ at 3, calls 3, 6 and 9 fail. The zero test must come first to avoid a modulo
  // by zero.
  if (fail_every_ != 0 && counter_ % fail_every_ == 0) {
    return tl::unexpected(
        TranslateError{TranslateErrorKind::Internal, "（第 " + std::to_string(counter_) + " 句，模拟失败）"});
  }
  return "⟦译⟧" + std::string(text);
}

std::uint32_t parse_fail_every(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps n within 32 bits before the next multiplication, so the
    // 64-bit value cannot overflow: 4294967295 passes, 4294967296 gives 0.
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace translate
