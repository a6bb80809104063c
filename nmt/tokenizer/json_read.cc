/*
 * Reads typed fields out of parsed JSON and turns each missing or mistyped one into an error text
 * that begins with the component's name. The string and strict bool readers go through
 * json_require and so share its rule that null counts as missing. The loaders pass these errors up
 * as they are, so the wording made here is what the user of the tokenizer sees.
 */
#include "nmt/tokenizer/internal/json_read.h"

#include "base/utf8.h"

namespace nmt::tok {

// Null is refused here too, so callers for which null means absent must test for it first.
tl::expected<std::string, std::string> json_type(const Json& j, std::string_view component) {
  if (!j.is_object()) return tl::unexpected(std::string(component) + " must be an object or null");
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) {
    return tl::unexpected(std::string(component) + " has no \"type\"");
  }
  return it->get<std::string>();
}

// The pointer refers into j and is valid only while j lives unmodified. If j is not an object,
// find yields end and the key is reported missing.
tl::expected<const Json*, std::string> json_require(const Json& j, std::string_view key,
                                                    std::string_view component) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return tl::unexpected(std::string(component) + ": missing \"" + std::string(key) + "\"");
  }
  return &*it;
}

tl::expected<std::string, std::string> json_string(const Json& j, std::string_view key,
                                                   std::string_view component) {
  auto v = json_require(j, key, component);
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_string()) {
    return tl::unexpected(std::string(component) + ": \"" + std::string(key) + "\" must be a string");
  }
  auto s = (*v)->get<std::string>();
  if (!base::utf8::valid(s)) {
    return tl::unexpected(std::string(component) + ": \"" + std::string(key) + "\" is not UTF-8");
  }
  return s;
}

tl::expected<bool, std::string> json_bool(const Json& j, std::string_view key, std::string_view component) {
  auto v = json_require(j, key, component);
  if (!v) return tl::unexpected(v.error());
  if (!(*v)->is_boolean()) {
    return tl::unexpected(std::string(component) + ": \"" + std::string(key) + "\" must be true or false");
  }
  return (*v)->get<bool>();
}

// Null and absent both give the fallback, but a value of another type is still an error and is not
// defaulted.
tl::expected<bool, std::string> json_bool_or(const Json& j, std::string_view key, bool fallback,
                                             std::string_view component) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) {
    return tl::unexpected(std::string(component) + ": \"" + std::string(key) + "\" must be true or false");
  }
  return it->get<bool>();
}

}  // namespace nmt::tok
