#include "nmt/tokenizer/internal/utf8.h"

#include <cstdint>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "base/utf8.h"

namespace nmt::tok {

std::vector<std::size_t> grapheme_bounds(std::string_view s) {
  std::vector<std::size_t> bounds;
  UErrorCode err = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &err);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
  if (U_SUCCESS(err)) ubrk_setUText(it, text, &err);
  if (U_FAILURE(err)) {
    // ICU data missing: fall back to one cluster per code point.
    for (std::size_t i = 0; i < s.size(); i += base::utf8::decode(s, i).length) bounds.push_back(i);
  } else {
    // UTF-8 UText indexes are byte offsets.
    for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
      if (static_cast<std::size_t>(b) < s.size()) bounds.push_back(static_cast<std::size_t>(b));
    }
  }
  if (it) ubrk_close(it);
  if (text) utext_close(text);
  bounds.push_back(s.size());
  return bounds;
}

}  // namespace nmt::tok
