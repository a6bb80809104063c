#pragma once
// A small strict JSON reader for files whose error texts and positions are
// part of their format (preferences.json, the model catalog). It walks the
// text once, typed, like a pull parser: the caller asks for the value it
// expects and gets it or one error with a serde-style text, such as
//   missing field `glow` at line 12 column 3
//   unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 2 column 17
// Nesting deeper than 128 arrays/objects is refused ("recursion limit
// exceeded"), skipped values included, so hostile input cannot exhaust the stack.
//
// Usage sketch (a record in object or array form, then the end of the text):
//
//   Point p;                                   // defaults already filled in
//   json_reader::JsonReader r(text);
//   const json_reader::JsonField fields[] = {
//     {"x", json_reader::Presence::Required, [&](auto& r) { return r.read_signed(INT32_MIN, INT32_MAX, "i32").map([&](auto v) { p.x = v; }); }},
//     {"label", json_reader::Presence::Defaulted, [&](auto& r) { return r.read_string().map([&](auto s) { p.label = s; }); }},
//   };
//   auto ok = r.read_struct("Point", fields).and_then([&] { return r.finish(); });
//   if (!ok) log(ok.error().to_string());
//
// In-memory values (nlohmann::json) are read by the same record code through
// JsonReader::for_value(v): keys arrive in ascending byte order, texts carry no
// position, an over-long array is "invalid length N, expected fewer elements in
// array", and enumerations of the wrong JSON type are "invalid type: …, expected
// string or map" (the rules of values as opposed to text).
//
// Threads: a reader is a plain value used by one thread; no shared state.
// Errors: JsonError (message plus line/column; to_string() is the display text).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace json_reader {

struct JsonError {
  std::string message;     // e.g. "duplicate field `theme`"
  std::size_t line = 0;    // counted from 1; 0 when read from an in-memory value
  std::size_t column = 0;  // bytes of the line consumed when reading stopped
  // The display text: message, plus " at line L column C" when positioned.
  std::string to_string() const;
};

template <typename T>
using JsonResult = tl::expected<T, JsonError>;

// How a record treats a key that does not occur.
enum class Presence {
  Required,   // object: "missing field `k`"; array: too short is "invalid length"
  Defaulted,  // object and array: the record keeps its prefilled default
  Optional,   // object: none (record keeps its prefilled none); array: too short is "invalid length"
};

class JsonReader;

struct JsonField {
  std::string_view name;
  Presence presence;
  std::function<JsonResult<void>(JsonReader&)> read;
};

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 128;
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Reads JSON text (UTF-8); positions are reported.
  explicit JsonReader(std::string_view text);
  // Reads an in-memory value with the rules of values (see above).
  static JsonReader for_value(const nlohmann::json& value);

  JsonReader(JsonReader&&) = default;
  JsonReader& operator=(JsonReader&&) = default;

  // Kind of the next value (white space skipped, nothing consumed).
  // "EOF while parsing a value" at the end, "expected value" on any other byte.
  JsonResult<Kind> peek_kind();

  JsonResult<std::string> read_string(std::string_view expected = "a string");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // An integer without fraction or exponent within [0, max]; `expected` names
  // the width in messages ("u8", "u16", "u32", "u64").
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Consumes a null and answers true, or answers false and consumes nothing.
  JsonResult<bool> read_null();
  // An enumeration: its text, or a one-member object {"text": null}. Answers
  // the index of the text in `texts` (whose order is the order of messages).
  JsonResult<std::size_t> read_enum(std::span<const std::string_view> texts);
  // Any value, whatever it holds, discarded (nesting still limited).
  JsonResult<void> skip_value();

  // An object of arbitrary keys: begin_object, then next_key until nullopt.
  JsonResult<void> begin_object(std::string_view expected = "a map");
  // The next key with its colon consumed, or nullopt after the closing brace.
  JsonResult<std::optional<std::string>> next_key();
  // An array: begin_array, then next_element until false.
  JsonResult<void> begin_array(std::string_view expected = "a sequence");
  JsonResult<bool> next_element();

  // A record in object form (keys in any order; a known key twice is
  // "duplicate field"; unknown keys skipped, or "unknown field" when
  // deny_unknown) or array form (the values in field order). Fields not met
  // keep what the caller prefilled, unless Presence says otherwise.
  // `name` is the record's name as messages give it ("OverlayConfig").
  JsonResult<void> read_struct(std::string_view name, std::span<const JsonField> fields,
                               bool deny_unknown = false);

  // The end of the document: only white space may follow ("trailing characters").
  JsonResult<void> finish();

  // An error at the current position (for checks a record makes itself).
  JsonError error(std::string message) const;

 private:
  enum class Mode { Text, Value };
  JsonReader(std::string text, Mode mode);

  struct Number {
    enum class Type { Unsigned, Signed, Float } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  std::optional<char> skip_ws_peek();
  JsonError error_at(std::string message, std::size_t consumed) const;
  JsonError peek_error(std::string message) const;
  JsonResult<void> enter();
  void leave() { --depth_; }
  JsonResult<std::string> parse_string();
  JsonResult<Number> parse_number();
  JsonResult<void> parse_ident(std::string_view rest);
  // Describes (and consumes, for scalars) the next value for an
  // "invalid type" message: "null", "boolean `true`", "integer `5`", …
  JsonResult<std::string> describe_value();
  JsonError invalid_type(const std::string& found, std::string_view expected) const;
  JsonResult<void> expect_invalid_type(std::string_view expected);
  JsonResult<void> read_struct_object(std::string_view name, std::span<const JsonField> fields,
                                      bool deny_unknown);
  JsonResult<void> read_struct_array(std::string_view name, std::span<const JsonField> fields);

  std::string text_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;  // just after the last key read: where key errors point
  std::size_t depth_ = 0;
  Mode mode_ = Mode::Text;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (the lists of unknown-variant
// and unknown-field messages).
std::string json_one_of(std::span<const std::string_view> names);

// A JSON string literal: only the quotation mark, the reverse solidus and
// U+0000..U+001F are escaped (short forms where JSON has them, else \u00xx).
std::string json_quote(std::string_view text);

}  // namespace json_reader
