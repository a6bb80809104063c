/*
 * Compiles patterns and finds their matches through Oniguruma. compile sets the library up once
 * per process, checks the pattern and keeps the compiled form behind a shared pointer, so copies
 * of a Regex share it and the last one frees it. find_all needs an object from a successful
 * compile, since it uses re_ without a test.
 */
#include "nmt/tokenizer/internal/regex.h"

#include <mutex>
#include <optional>

#include <oniguruma.h>

#include "base/utf8.h"

namespace nmt::tok {

struct Regex::Compiled {
  OnigRegex re = nullptr;
  ~Compiled() {
    if (re) onig_free(re);
  }
};

namespace {

void init_onig() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), n > 0 ? n : 0);
}

}  // namespace

tl::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_onig();
  if (!base::utf8::valid(pattern)) return tl::unexpected(std::string("pattern is not valid UTF-8"));
  auto c = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&c->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // Leaves the destructor of c nothing to free after a failed compile.
    c->re = nullptr;
    return tl::unexpected(onig_message(rc, &info));
  }
  Regex r;
  r.re_ = std::move(c);
  return r;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  OnigRegion* region = onig_region_new();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  std::optional<std::size_t> last_match_end;
  while (from <= text.size()) {
    onig_region_clear(region);
    // The text's start stays fixed and only the search position moves, so lookbehind and anchors
    // still see what precedes from.
    const int rc = onig_search(re_->re, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (rc < 0) break;  // ONIG_MISMATCH or a matcher error: no further matches
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // On baac, a* first gives [0, 0); the same empty match comes again and from moves to 1. Then
    // [1, 3) is found, the empty match at 3 is skipped, and [4, 4) ends the loop.
    if (s == e && last_match_end && *last_match_end == e) {
      from += from < text.size() ? base::utf8::decode(text, from).length : 1;
      continue;
    }
    from = e;
    last_match_end = e;
    out.emplace_back(s, e);
    if (s == e && e == text.size()) break;
  }
  onig_region_free(region, 1);
  return out;
}

}  // namespace nmt::tok
