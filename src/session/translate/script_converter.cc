/*
 * Wraps an OpenCC handle as a copyable converter: open() acquires the handle, and copies share it
 * until the last one goes away.
 */
#include <opencc/opencc.h>

#include "session/translate/translate.h"

namespace translate {

struct ScriptConverter::Impl {
  opencc_t handle;
  explicit Impl(opencc_t h) : handle(h) {}
  ~Impl() { opencc_close(handle); }
};

tl::expected<ScriptConverter, std::string> ScriptConverter::open(Target target) {
  const char* config = target == Target::Simplified ? OPENCC_DEFAULT_CONFIG_TRAD_TO_SIMP
                                                    : OPENCC_DEFAULT_CONFIG_SIMP_TO_TRAD;
  opencc_t h = opencc_open(config);
  // OpenCC signals a failed open with -1, not null. Returning before an Impl exists keeps the
  // destructor from closing that value.
  if (h == reinterpret_cast<opencc_t>(-1)) {
    return tl::unexpected(std::string("OpenCC ") + config + ": " + opencc_error());
  }
  ScriptConverter c;
  c.impl_ = std::make_shared<const Impl>(h);
  return c;
}

std::string ScriptConverter::convert(std::string_view text) const {
  if (text.empty()) return {};
  char* out = opencc_convert_utf8(impl_->handle, text.data(), text.size());
  // OpenCC reports failure as a null result; the text then stays as it was.
  if (!out) return std::string(text);
  // OpenCC owns the buffer's memory, so the text is copied out before the buffer is freed.
  std::string result(out);
  opencc_convert_utf8_free(out);
  return result;
}

}  // namespace translate
