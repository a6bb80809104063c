/*
 * Reads JSON by pulling typed values straight from a text, without building a tree, and words
 * failures with their position. The cursor pos_ moves through text_: peek_kind skips blanks and
 * names the coming value, and a read_ method then consumes it. Arrays and objects are walked with
 * a begin_ call, then next_ calls until these report the end, with one value read between two
 * calls; depth_ rises and falls along the way. In Value mode the text is a dumped nlohmann value,
 * so errors carry no position and some checks differ. An error ends the reading, since the cursor
 * is left where it stopped.
 */
#include "json_reader/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace json_reader {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds the tail of "expected …" messages: two names give "`a` or `b`", three give "one of `a`,
// `b`, `c`".
std::string json_one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string json_quote(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // The byte must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative
  // and fall into the c < 0x20 branch. As it is, they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// A double as the messages show it: shortest round-trip digits, never an
// exponent, and always a decimal point ("60.0", "0.00000015", "1e20" → "100000000000000000000.0").
std::string float_text(double v) {
  // NaN and infinity have no exponent to split at, so they must leave before the digits are taken
  // apart.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double; the scientific form puts them in one known shape, such as "1.5e-07".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  // stoi takes the sign and leading zeros of the exponent: "-07" gives -7, "+20" gives 20.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // value = 0.d1d2d3… × 10^(exp+1)
  int point = exp + 1;
  std::string out;
  // For 1.5e-07 the digits are "15" and point is -6, so six zeros go between "0." and the digits:
  // 0.00000015.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 6e+01 the digits are "6" and point is 2, so one zero is added: "60.0". Zero itself has
    // point 1 and becomes "0.0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // For 1.25e+01 the digits are "125" and point is 2, so the text is "12.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

// A string as messages show it: quoted, with the usual escapes of a debug form.
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// These four are the blanks JSON allows; std::isspace would also take form feed and vertical tab.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// text_ is the reader's own copy, so the caller's buffer need not outlive the reader.
JsonReader::JsonReader(std::string_view text) : text_(text), mode_(Mode::Text) {}

JsonReader::JsonReader(std::string text, Mode mode) : text_(std::move(text)), mode_(mode) {}

// Invalid UTF-8 in the value is replaced rather than thrown on, and a NaN or infinite number is
// dumped, and so read, as null.
JsonReader JsonReader::for_value(const nlohmann::json& value) {
  // The value is re-read from its compact text: one walker serves both, and
  // std::map keeps object keys in ascending byte order, as values present them.
  return JsonReader(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), Mode::Value);
}

JsonError JsonReader::error_at(std::string message, std::size_t consumed) const {
  JsonError e{std::move(message)};
  // Positions in the dumped text would mean nothing to a caller who passed in a value.
  if (mode_ == Mode::Value) return e;
  // peek_error at the end of the text asks for one byte more than there is.
  if (consumed > text_.size()) consumed = text_.size();
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = consumed - line_start;
  return e;
}

JsonError JsonReader::error(std::string message) const { return error_at(std::move(message), pos_); }

// An error about the byte under the cursor: its position counts that byte.
JsonError JsonReader::peek_error(std::string message) const {
  return error_at(std::move(message), pos_ + 1);
}

// Moves the cursor past blanks but not past the byte it returns; nullopt means the text has ended.
std::optional<char> JsonReader::skip_ws_peek() {
  while (!at_end() && is_ws(cur())) ++pos_;
  if (at_end()) return std::nullopt;
  return cur();
}

// Counts an array or object as open and limits the nesting, which also bounds the recursion in
// skip_value. The matching leave() runs when the closing bracket is consumed.
JsonResult<void> JsonReader::enter() {
  if (++depth_ > kMaxDepth) return tl::unexpected(error("recursion limit exceeded"));
  return {};
}

// Judges by the first byte alone and consumes only blanks, so calling it twice in a row is
// harmless. "nul" counts as Null here and fails later in parse_ident.
JsonResult<JsonReader::Kind> JsonReader::peek_kind() {
  auto c = skip_ws_peek();
  if (!c) return tl::unexpected(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return Kind::Number;
      return tl::unexpected(peek_error("expected value"));
  }
}

// The caller has already consumed the first letter, hence "ull", "rue" and "alse". The byte after
// the word is not looked at: in "nullx" the x is refused by whichever call comes next.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return tl::unexpected(error_at("EOF while parsing a value", pos_));
    if (cur() != want) return tl::unexpected(peek_error("expected ident"));
    ++pos_;
  }
  return {};
}

// Needs the cursor on the opening quote and leaves it after the closing one. Bytes other than
// quotes, backslashes and control characters are copied as they are.
JsonResult<std::string> JsonReader::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  // Reads exactly four hex digits in either case. A wrong character is consumed before the error,
  // so the reported column counts it.
  auto hex4 = [&]() -> JsonResult<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return tl::unexpected(error_at("EOF while parsing a string", pos_));
      char c = cur();
      ++pos_;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return tl::unexpected(error("invalid escape"));
    }
    return v;
  };
  for (;;) {
    if (at_end()) return tl::unexpected(error_at("EOF while parsing a string", pos_));
    unsigned char c = static_cast<unsigned char>(cur());
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      // Consumed first so that the reported position includes the control character.
      ++pos_;
      return tl::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return tl::unexpected(error_at("EOF while parsing a string", pos_));
    char e = cur();
    ++pos_;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4();
        if (!hi) return tl::unexpected(hi.error());
        std::uint32_t cp = *hi;
        // The low half of a surrogate pair may not come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return tl::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= text_.size()) return tl::unexpected(error_at("EOF while parsing a string", pos_));
            return tl::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto lo = hex4();
          if (!lo) return tl::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return tl::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        base::utf8::append(out, cp);
        break;
      }
      default:
        return tl::unexpected(error("invalid escape"));
    }
  }
}

// Needs the cursor on a minus or a digit. It checks the JSON grammar by hand while summing up the
// integer part; whole numbers that fit 64 bits stay exact, and the rest is converted from the
// literal text.
JsonResult<JsonReader::Number> JsonReader::parse_number() {
  const std::size_t start = pos_;
  bool neg = false;
  if (cur() == '-') {
    neg = true;
    ++pos_;
  }
  auto digit = [&] { return !at_end() && cur() >= '0' && cur() <= '9'; };
  if (at_end()) return tl::unexpected(error_at("EOF while parsing a value", pos_));
  if (!digit()) return tl::unexpected(peek_error("invalid number"));
  bool is_float = false;
  bool overflow = false;
  std::uint64_t mag = 0;
  // A leading zero must stand alone before a point or exponent: "0" and "0.5" pass, "01" does not.
  if (cur() == '0') {
    ++pos_;
    if (digit()) return tl::unexpected(peek_error("invalid number"));
  } else {
    while (digit()) {
      std::uint64_t d = static_cast<std::uint64_t>(cur() - '0');
      // Tests before multiplying, so mag cannot wrap. After an overflow the loop goes on to find
      // the end of the literal, and mag is no longer used.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  if (!at_end() && cur() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) return tl::unexpected(error_at("EOF while parsing a value", pos_));
    if (!digit()) return tl::unexpected(peek_error("invalid number"));
    while (digit()) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return tl::unexpected(error_at("EOF while parsing a value", pos_));
    if (!digit()) return tl::unexpected(peek_error("invalid number"));
    while (digit()) ++pos_;
  }
  Number n{};
  // "-0" is left to the floating-point path because an integer would lose its sign.
  if (!is_float && !overflow && !(neg && mag == 0)) {
    if (!neg) {
      n.type = Number::Type::Unsigned;
      n.u = mag;
      return n;
    }
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed here. Larger ones fall through and become floating point.
    if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.type = Number::Type::Signed;
      // That one magnitude does not fit a positive int64_t, so INT64_MIN is given directly instead
      // of by negation.
      n.i = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
      return n;
    }
  }
  // Fractions, exponents, "-0" and integers beyond 64 bits are floating point.
  std::string lit = text_.substr(start, pos_ - start);
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars uses this code for both too large and too small and leaves v unset, so strtod
  // decides: 1e400 gives infinity and is refused, 1e-400 gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow is zero; overflow has no double.
    double probe = std::strtod(lit.c_str(), nullptr);
    if (std::isinf(probe)) return tl::unexpected(error("number out of range"));
    v = probe;
  } else if (r.ec != std::errc()) {
    return tl::unexpected(error("invalid number"));
  }
  n.type = Number::Type::Float;
  n.f = v;
  return n;
}

// Names the coming value for "invalid type" messages. Scalars are consumed, so the error position
// lies after them; arrays and objects are named from their bracket alone and stay unread.
JsonResult<std::string> JsonReader::describe_value() {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  switch (*k) {
    case Kind::Null: {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return tl::unexpected(r.error());
      return std::string("null");
    }
    case Kind::Bool: {
      bool t = cur() == 't';
      ++pos_;
      if (auto r = parse_ident(t ? "rue" : "alse"); !r) return tl::unexpected(r.error());
      return std::string(t ? "boolean `true`" : "boolean `false`");
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return tl::unexpected(n.error());
      if (n->type == Number::Type::Unsigned) return "integer `" + std::to_string(n->u) + "`";
      if (n->type == Number::Type::Signed) return "integer `" + std::to_string(n->i) + "`";
      return "floating point `" + float_text(n->f) + "`";
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return tl::unexpected(s.error());
      return "string " + debug_string(*s);
    }
    case Kind::Array: return std::string("sequence");
    case Kind::Object: return std::string("map");
  }
  return std::string("value");
}

JsonError JsonReader::invalid_type(const std::string& found, std::string_view expected) const {
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

// Never succeeds, which is why callers may take .error() from it untested. A malformed value gives
// its own syntax error instead of the type mismatch.
JsonResult<void> JsonReader::expect_invalid_type(std::string_view expected) {
  auto found = describe_value();
  if (!found) return tl::unexpected(found.error());
  return tl::unexpected(invalid_type(*found, expected));
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k == Kind::String) return parse_string();
  return tl::unexpected(expect_invalid_type(expected).error());
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k == Kind::Bool) {
    bool t = cur() == 't';
    ++pos_;
    if (auto r = parse_ident(t ? "rue" : "alse"); !r) return tl::unexpected(r.error());
    return t;
  }
  return tl::unexpected(expect_invalid_type(expected).error());
}

// Only whole numbers pass: 5.0 is an invalid type even though its value is whole, and so are "-0"
// and integers beyond 64 bits, since parse_number makes them floating point. With max 255, 300 and
// -1 are invalid values.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k != Kind::Number) return tl::unexpected(expect_invalid_type(expected).error());
  auto n = parse_number();
  if (!n) return tl::unexpected(n.error());
  switch (n->type) {
    case Number::Type::Unsigned:
      if (n->u > max) {
        return tl::unexpected(error("invalid value: integer `" + std::to_string(n->u) + "`, expected " + std::string(expected)));
      }
      return n->u;
    case Number::Type::Signed:
      return tl::unexpected(error("invalid value: integer `" + std::to_string(n->i) + "`, expected " + std::string(expected)));
    case Number::Type::Float:
      return tl::unexpected(invalid_type("floating point `" + float_text(n->f) + "`", expected));
  }
  return tl::unexpected(error("invalid number"));
}

// Expects min <= 0 <= max: a number without a minus sign is compared with max alone, and max is
// cast to unsigned for that.
JsonResult<std::int64_t> JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k != Kind::Number) return tl::unexpected(expect_invalid_type(expected).error());
  auto n = parse_number();
  if (!n) return tl::unexpected(n.error());
  auto out_of_range = [&](const std::string& v) {
    return tl::unexpected(error("invalid value: integer `" + v + "`, expected " + std::string(expected)));
  };
  switch (n->type) {
    case Number::Type::Unsigned:
      // This must come before the cast below, which is exact only for values up to INT64_MAX.
      if (n->u > static_cast<std::uint64_t>(max)) return out_of_range(std::to_string(n->u));
      return static_cast<std::int64_t>(n->u);
    case Number::Type::Signed:
      if (n->i < min || n->i > max) return out_of_range(std::to_string(n->i));
      return n->i;
    case Number::Type::Float:
      return tl::unexpected(invalid_type("floating point `" + float_text(n->f) + "`", expected));
  }
  return tl::unexpected(error("invalid number"));
}

// False means another value is waiting: only blanks were consumed, so the caller can go on to read
// it. True means the null is consumed.
JsonResult<bool> JsonReader::read_null() {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k != Kind::Null) return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return tl::unexpected(r.error());
  return true;
}

// Accepts "name" or {"name": null} and gives the name's index in texts.
JsonResult<std::size_t> JsonReader::read_enum(std::span<const std::string_view> texts) {
  auto lookup = [&](const std::string& name) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == name) return i;
    }
    // The name has been consumed by now, so the position lies after its closing quote.
    return tl::unexpected(error("unknown variant `" + name + "`, expected " + json_one_of(texts)));
  };
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k == Kind::String) {
    auto s = parse_string();
    if (!s) return tl::unexpected(s.error());
    return lookup(*s);
  }
  if (*k != Kind::Object) {
    if (mode_ == Mode::Value) return tl::unexpected(expect_invalid_type("string or map").error());
    return tl::unexpected(peek_error("expected value"));
  }
  if (mode_ == Mode::Value) {
    // Values judge the member count before the name.
    std::size_t save = pos_, save_depth = depth_;
    // A trial walk over the whole object that only counts members. Afterwards the cursor goes back
    // and the object is read again for its name.
    if (auto r = begin_object(); !r) return tl::unexpected(r.error());
    std::size_t members = 0;
    for (;;) {
      auto key = next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      ++members;
      if (auto r = skip_value(); !r) return tl::unexpected(r.error());
    }
    // Both {} and an object with two members stop here, even when a name in them is unknown.
    if (members != 1) return tl::unexpected(error("invalid value: map, expected map with a single key"));
    pos_ = save;
    depth_ = save_depth;
  }
  // Walks the object by hand rather than through next_key because the messages differ: a key that
  // is not a string is "expected value" here.
  if (auto r = enter(); !r) return tl::unexpected(r.error());
  ++pos_;  // '{'
  auto c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing a value", pos_));
  if (*c != '"') return tl::unexpected(peek_error("expected value"));
  auto name = parse_string();
  if (!name) return tl::unexpected(name.error());
  auto index = lookup(*name);
  if (!index) return tl::unexpected(index.error());
  c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing an object", pos_));
  if (*c != ':') return tl::unexpected(peek_error("expected `:`"));
  ++pos_;
  auto is_null = read_null();
  if (!is_null) return tl::unexpected(is_null.error());
  // read_null left the value unread, so it can still be described in the message.
  if (!*is_null) return tl::unexpected(expect_invalid_type("unit").error());
  c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing an object", pos_));
  // In Text mode a second member ends up here at its comma; in Value mode the count above has
  // already ruled that out.
  if (*c != '}') return tl::unexpected(error("expected value"));
  ++pos_;
  // Balances the enter() above, as no next_key call sees this closing bracket.
  leave();
  return *index;
}

JsonResult<void> JsonReader::skip_value() {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  switch (*k) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Number:
    case Kind::String: {
      // Skipped scalars are still parsed in full, so a bad escape or number in an ignored field is
      // an error.
      auto d = describe_value();
      if (!d) return tl::unexpected(d.error());
      return {};
    }
    case Kind::Array: {
      if (auto r = begin_array(); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Kind::Object: {
      if (auto r = begin_object(); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return tl::unexpected(key.error());
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

// Object state between calls: after begin_object the next token is a key or
// '}'; after a value it is ',' or '}'. The byte before pos_ tells which.
JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k != Kind::Object) return expect_invalid_type(expected);
  // Depth is tested before the bracket is consumed, so this error's position does not count the
  // bracket.
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

// Gives the next key with the cursor just after its colon, or an empty optional once '}' is
// consumed. The caller must read or skip the value before calling again.
JsonResult<std::optional<std::string>> JsonReader::next_key() {
  // Whether a member came before: the last non-blank byte is not the '{'.
  std::size_t back = pos_;
  while (back > 0 && is_ws(text_[back - 1])) --back;
  // Works without extra state because no JSON value ends in '{': even a string holding one ends in
  // a quote.
  const bool first = back > 0 && text_[back - 1] == '{';
  auto c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing an object", pos_));
  if (*c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string>();
  }
  if (!first) {
    if (*c != ',') return tl::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    c = skip_ws_peek();
    if (!c) return tl::unexpected(error_at("EOF while parsing a value", pos_));
    // Refuses {"a":1,}; without this test the '}' would be reported as a key that is not a string.
    if (*c == '}') return tl::unexpected(peek_error("trailing comma"));
  }
  if (*c != '"') return tl::unexpected(peek_error("key must be a string"));
  auto key = parse_string();
  if (!key) return tl::unexpected(key.error());
  // Kept for errors about the key itself, raised by read_struct_object once the cursor has moved
  // past the colon.
  key_end_ = pos_;
  c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing an object", pos_));
  if (*c != ':') return tl::unexpected(peek_error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k != Kind::Array) return expect_invalid_type(expected);
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

// True leaves the cursor at the element without judging it: for "[,1]" this answers true, and the
// read that follows reports "expected value". False means ']' has been consumed.
JsonResult<bool> JsonReader::next_element() {
  std::size_t back = pos_;
  while (back > 0 && is_ws(text_[back - 1])) --back;
  // As in next_key, no value ends in '[', so this byte can only be the array's own opening.
  const bool first = back > 0 && text_[back - 1] == '[';
  auto c = skip_ws_peek();
  if (!c) return tl::unexpected(error_at("EOF while parsing a list", pos_));
  if (*c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (*c != ',') return tl::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    c = skip_ws_peek();
    if (!c) return tl::unexpected(error_at("EOF while parsing a value", pos_));
    if (*c == ']') return tl::unexpected(peek_error("trailing comma"));
  }
  return true;
}

// A struct may come as an object, matched by name, or as an array, matched by the order of fields.
// deny_unknown matters only for the object.
JsonResult<void> JsonReader::read_struct(std::string_view name, std::span<const JsonField> fields,
                                         bool deny_unknown) {
  auto k = peek_kind();
  if (!k) return tl::unexpected(k.error());
  if (*k == Kind::Object) return read_struct_object(name, fields, deny_unknown);
  if (*k == Kind::Array) return read_struct_array(name, fields);
  return expect_invalid_type("struct " + std::string(name));
}

JsonResult<void> JsonReader::read_struct_object(std::string_view name, std::span<const JsonField> fields,
                                                bool deny_unknown) {
  if (auto r = begin_object(); !r) return r;
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = next_key();
    if (!key) return tl::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != **key) ++i;
    if (i == fields.size()) {
      if (deny_unknown) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        // Uses key_end_ so that the position points to the name and not past the colon.
        return tl::unexpected(error_at("unknown field `" + **key + "`, expected " + json_one_of(names), key_end_));
      }
      if (auto r = skip_value(); !r) return r;
      continue;
    }
    // Tested before the second value is read, so that value never reaches the field. Unknown names
    // that are skipped may repeat.
    if (seen[i]) return tl::unexpected(error_at("duplicate field `" + **key + "`", key_end_));
    seen[i] = true;
    // The callback must consume exactly one value, or the next next_key call stops at the wrong
    // byte.
    if (auto r = fields[i].read(*this); !r) return r;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Runs after '}' and reports the first missing field in the order of fields, not of the text.
    // Fields with any other presence are simply not called.
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return tl::unexpected(error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return {};
}

JsonResult<void> JsonReader::read_struct_array(std::string_view name, std::span<const JsonField> fields) {
  if (auto r = begin_array(); !r) return r;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto more = next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) {
      for (std::size_t j = i; j < fields.size(); ++j) {
        // Stricter than the object form: here a missing field must be Defaulted. The length
        // reported is the index of the first field that is not: with one element given, field 1
        // Defaulted and field 2 Required, the text says "invalid length 2".
        if (fields[j].presence != Presence::Defaulted) {
          return tl::unexpected(error("invalid length " + std::to_string(j) + ", expected struct " + std::string(name) +
                                      " with " + std::to_string(fields.size()) + " elements"));
        }
      }
      return {};
    }
    if (auto r = fields[i].read(*this); !r) return r;
  }
  auto more = next_element();
  if (!more) return tl::unexpected(more.error());
  if (!*more) return {};
  // Text mode stops at the first surplus element, while Value mode below counts them all.
  if (mode_ == Mode::Text) return tl::unexpected(peek_error("trailing characters"));
  // Starts from the elements already read: two fields against [1,2,3,4] count on through 3 and
  // report "invalid length 4".
  std::size_t length = fields.size();
  do {
    ++length;
    if (auto r = skip_value(); !r) return r;
    more = next_element();
    if (!more) return tl::unexpected(more.error());
  } while (*more);
  return tl::unexpected(error("invalid length " + std::to_string(length) + ", expected fewer elements in array"));
}

// To be called after the outermost value: blanks may follow it, anything else is an error.
JsonResult<void> JsonReader::finish() {
  if (skip_ws_peek()) return tl::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace json_reader
