// The catalog's strict reader. It reads the text in one pass, the way the
// catalog format was first defined: each record is decoded while it is read, so
// an error names the first problem in document order and the position where
// reading stopped (the texts and positions are part of the format).

#include <cstring>
#include <limits>
#include <string>

#include "models.h"

namespace models {
namespace {

constexpr int kMaxDepth = 128;

struct Failure {
  CatalogParseError error;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Position of the last consumed byte (consumed = true) or of the next one.
  [[noreturn]] void fail_at(std::size_t index, std::string message) const {
    if (index > s_.size()) index = s_.size();
    std::size_t start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    throw Failure{{std::move(message), line, index - start}};
  }
  [[noreturn]] void fail(std::string message) const { fail_at(i_, std::move(message)); }
  [[noreturn]] void fail_peek(std::string message) const { fail_at(i_ + 1, std::move(message)); }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  int peek_ws() {
    skip_ws();
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
  }
  void eat() { ++i_; }
  bool at_end() const { return i_ >= s_.size(); }

  void parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      if (s_[i_] != *p) {
        ++i_;
        fail("expected ident");
      }
      ++i_;
    }
  }

  // After the opening quote has been consumed.
  std::string parse_string_body() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return out;
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': append_utf8(out, parse_unicode_escape()); break;
        default: fail("invalid escape");
      }
    }
  }

  // Skips any value (unknown keys), nesting limited like every other read.
  void skip_value() {
    int c = peek_ws();
    switch (c) {
      case -1: fail("EOF while parsing a value");
      case 'n': eat(); parse_ident("ull"); return;
      case 't': eat(); parse_ident("rue"); return;
      case 'f': eat(); parse_ident("alse"); return;
      case '"': eat(); parse_string_body(); return;
      case '[': {
        enter();
        eat();
        bool first = true;
        for (;;) {
          int n = peek_ws();
          if (n == -1) fail("EOF while parsing a list");
          if (n == ']') {
            eat();
            break;
          }
          if (!first) {
            if (n != ',') n == -1 ? fail("EOF while parsing a list") : fail_peek("expected `,` or `]`");
            eat();
            if (peek_ws() == ']') fail_peek("trailing comma");
          }
          first = false;
          skip_value();
        }
        leave();
        return;
      }
      case '{': {
        enter();
        eat();
        bool first = true;
        for (;;) {
          int n = peek_ws();
          if (n == '}') {
            eat();
            break;
          }
          if (!first) {
            if (n != ',') n == -1 ? fail("EOF while parsing an object") : fail_peek("expected `,` or `}`");
            eat();
            n = peek_ws();
            if (n == '}') fail_peek("trailing comma");
          }
          first = false;
          if (n == -1) fail("EOF while parsing an object");
          if (n != '"') fail_peek("key must be a string");
          eat();
          parse_string_body();
          colon();
          skip_value();
        }
        leave();
        return;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number();
          return;
        }
        fail_peek("expected value");
    }
  }

  struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string text;
  };

  Number parse_number() {
    std::size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= s_.size()) fail("EOF while parsing a value");
    if (!isdigit_at(i_)) fail("invalid number");
    bool overflow = false;
    std::uint64_t value = 0;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && isdigit_at(i_)) fail_peek("invalid number");
    } else {
      while (i_ < s_.size() && isdigit_at(i_)) {
        unsigned d = static_cast<unsigned>(s_[i_] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        value = value * 10 + d;
        ++i_;
      }
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      if (!isdigit_at(i_)) fail_peek("invalid number");
      while (i_ < s_.size() && isdigit_at(i_)) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) fail("EOF while parsing a value");
      if (!isdigit_at(i_)) fail_peek("invalid number");
      while (i_ < s_.size() && isdigit_at(i_)) ++i_;
      is_float = true;
    }
    Number n;
    n.kind = Number::Kind::Unsigned;
    n.text = std::string(s_.substr(start, i_ - start));
    if (is_float) {
      n.kind = Number::Kind::Float;
    } else if (neg) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Kind::Float;
      } else {
        n.kind = value == 0 ? Number::Kind::Unsigned : Number::Kind::Negative;
        n.i = value == 0 ? 0 : static_cast<std::int64_t>(0 - value);
      }
    } else {
      n.u = value;
    }
    return n;
  }

  void colon() {
    int c = peek_ws();
    if (c == ':') {
      eat();
      return;
    }
    c == -1 ? fail("EOF while parsing an object") : fail_peek("expected `:`");
  }

  void enter() {
    if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // What a value is, for "invalid type" messages; consumes scalars, not containers.
  [[noreturn]] void invalid_type(std::string_view expected) {
    int c = peek_ws();
    std::string what;
    switch (c) {
      case 'n': eat(); parse_ident("ull"); what = "null"; break;
      case 't': eat(); parse_ident("rue"); what = "boolean `true`"; break;
      case 'f': eat(); parse_ident("alse"); what = "boolean `false`"; break;
      case '"': eat(); what = "string \"" + parse_string_body() + "\""; break;
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      case -1: fail("EOF while parsing a value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n = parse_number();
          if (n.kind == Number::Kind::Unsigned) what = "integer `" + std::to_string(n.u) + "`";
          else if (n.kind == Number::Kind::Negative) what = "integer `" + std::to_string(n.i) + "`";
          else what = "floating point `" + n.text + "`";
          break;
        }
        fail_peek("expected value");
    }
    fail("invalid type: " + what + ", expected " + std::string(expected));
  }

  std::size_t index() const { return i_; }

 private:
  bool isdigit_at(std::size_t k) const { return s_[k] >= '0' && s_[k] <= '9'; }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail("EOF while parsing a string");
      char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  unsigned parse_unicode_escape() {
    unsigned v = hex4();
    if (v >= 0xDC00 && v <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') fail("unexpected end of hex escape");
      i_ += 2;
      unsigned lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
      v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
    }
    return v;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// ---- typed reads: each reads one value of its type or fails like the format says

std::string read_string(Reader& r) {
  if (r.peek_ws() != '"') r.invalid_type("a string");
  r.eat();
  return r.parse_string_body();
}

bool read_bool(Reader& r) {
  int c = r.peek_ws();
  if (c == 't') {
    r.eat();
    r.parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    r.eat();
    r.parse_ident("alse");
    return false;
  }
  r.invalid_type("a boolean");
}

template <class U>
U read_unsigned(Reader& r, std::string_view width) {
  int c = r.peek_ws();
  if (c != '-' && !(c >= '0' && c <= '9')) r.invalid_type(width);
  auto n = r.parse_number();
  if (n.kind == Reader::Number::Kind::Float) {
    r.fail("invalid type: floating point `" + n.text + "`, expected " + std::string(width));
  }
  if (n.kind == Reader::Number::Kind::Negative) {
    r.fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " + std::string(width));
  }
  if (n.u > std::numeric_limits<U>::max()) {
    r.fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " + std::string(width));
  }
  return static_cast<U>(n.u);
}

// `null` reads as absent.
template <class F>
auto read_optional(Reader& r, F&& read) -> std::optional<decltype(read(r))> {
  if (r.peek_ws() == 'n') {
    r.eat();
    r.parse_ident("ull");
    return std::nullopt;
  }
  return read(r);
}

template <class F>
auto read_list(Reader& r, F&& read) -> std::vector<decltype(read(r))> {
  std::vector<decltype(read(r))> out;
  if (r.peek_ws() != '[') r.invalid_type("a sequence");
  r.enter();
  r.eat();
  bool first = true;
  for (;;) {
    int c = r.peek_ws();
    if (c == -1) r.fail("EOF while parsing a list");
    if (c == ']') {
      r.eat();
      break;
    }
    if (!first) {
      if (c != ',') c == -1 ? r.fail("EOF while parsing a list") : r.fail_peek("expected `,` or `]`");
      r.eat();
      if (r.peek_ws() == ']') r.fail_peek("trailing comma");
    }
    first = false;
    out.push_back(read(r));
  }
  r.leave();
  return out;
}

// Reads one enumeration value: "name" or {"name": null}.
template <class E>
E read_enum(Reader& r, std::initializer_list<std::pair<const char*, E>> names) {
  auto expected_list = [&] {
    std::string s;
    std::size_t k = 0;
    for (const auto& [name, value] : names) {
      if (k > 0) s += (names.size() == 2) ? " or " : ", ";
      s += "`" + std::string(name) + "`";
      ++k;
    }
    return (names.size() > 2 ? "one of " : "") + s;
  };
  auto variant = [&]() -> E {
    if (r.peek_ws() != '"') r.invalid_type("variant identifier");
    r.eat();
    std::string name = r.parse_string_body();
    for (const auto& [n, value] : names) {
      if (name == n) return value;
    }
    r.fail("unknown variant `" + name + "`, expected " + expected_list());
  };
  int c = r.peek_ws();
  if (c == '"') return variant();
  if (c != '{') c == -1 ? r.fail("EOF while parsing a value") : r.fail_peek("expected value");
  r.enter();
  r.eat();
  E value = variant();
  r.colon();
  if (r.peek_ws() != 'n') r.invalid_type("unit");
  r.eat();
  r.parse_ident("ull");
  int end = r.peek_ws();
  if (end == '}') {
    r.eat();
  } else {
    end == -1 ? r.fail("EOF while parsing an object") : r.fail("expected value");
  }
  r.leave();
  return value;
}

// Reads one record: `field(key)` reads a known key's value and answers true, or
// answers false for a key the record does not define (skipped). Duplicate known
// keys are refused; after the closing brace `finish()` checks required keys.
template <class Field>
void read_record(Reader& r, std::string_view struct_name, Field&& field) {
  if (r.peek_ws() != '{') r.invalid_type("struct " + std::string(struct_name));
  r.enter();
  r.eat();
  std::vector<std::string> seen;
  bool first = true;
  for (;;) {
    int c = r.peek_ws();
    if (c == '}') break;
    if (!first) {
      if (c != ',') c == -1 ? r.fail("EOF while parsing an object") : r.fail_peek("expected `,` or `}`");
      r.eat();
      c = r.peek_ws();
      if (c == '}') r.fail_peek("trailing comma");
    }
    first = false;
    if (c == -1) r.fail("EOF while parsing an object");
    if (c != '"') r.fail_peek("key must be a string");
    r.eat();
    std::string key = r.parse_string_body();
    if (!field(key, /*probe=*/true)) {
      r.colon();
      r.skip_value();
      continue;
    }
    for (const auto& k : seen) {
      if (k == key) r.fail("duplicate field `" + key + "`");
    }
    seen.push_back(key);
    r.colon();
    field(key, /*probe=*/false);
  }
  r.leave();
}

// Consumes the closing brace of a record, then reports the first missing key.
void close_record(Reader& r, std::initializer_list<std::pair<const char*, bool>> required) {
  r.eat();  // '}'
  for (const auto& [name, present] : required) {
    if (!present) r.fail("missing field `" + std::string(name) + "`");
  }
}

LicenseSpec read_license(Reader& r) {
  LicenseSpec l;
  bool component = false, license = false;
  read_record(r, "LicenseSpec", [&](const std::string& k, bool probe) {
    if (k == "component") { if (!probe) { l.component = read_string(r); component = true; } return true; }
    if (k == "license") { if (!probe) { l.license = read_string(r); license = true; } return true; }
    if (k == "licenseUrl") { if (!probe) l.license_url = read_optional(r, read_string); return true; }
    if (k == "requiresAttribution") { if (!probe) l.requires_attribution = read_bool(r); return true; }
    if (k == "attribution") { if (!probe) l.attribution = read_optional(r, read_string); return true; }
    return false;
  });
  close_record(r, {{"component", component}, {"license", license}});
  return l;
}

SizeSpec read_sizes(Reader& r) {
  SizeSpec s;
  read_record(r, "SizeSpec", [&](const std::string& k, bool probe) {
    if (k == "installedBytes") { if (!probe) s.installed_bytes = read_unsigned<std::uint64_t>(r, "u64"); return true; }
    return false;
  });
  close_record(r, {});
  return s;
}

ArchiveSpec read_archive(Reader& r) {
  ArchiveSpec a;
  bool url = false, format = false, sha = false, size = false, max = false;
  read_record(r, "ArchiveSpec", [&](const std::string& k, bool probe) {
    if (k == "url") { if (!probe) { a.url = read_string(r); url = true; } return true; }
    if (k == "format") {
      if (!probe) {
        a.format = read_enum<ArchiveFormat>(r, {{"tar-gz", ArchiveFormat::TarGz}, {"tar-bz2", ArchiveFormat::TarBz2}});
        format = true;
      }
      return true;
    }
    if (k == "sha256") { if (!probe) { a.sha256 = read_string(r); sha = true; } return true; }
    if (k == "sizeBytes") { if (!probe) { a.size_bytes = read_unsigned<std::uint64_t>(r, "u64"); size = true; } return true; }
    if (k == "maxExtractedBytes") {
      if (!probe) { a.max_extracted_bytes = read_unsigned<std::uint64_t>(r, "u64"); max = true; }
      return true;
    }
    return false;
  });
  close_record(r, {{"url", url}, {"format", format}, {"sha256", sha}, {"sizeBytes", size}, {"maxExtractedBytes", max}});
  return a;
}

AsrRequired read_asr_required(Reader& r) {
  AsrRequired a;
  bool enc = false, dec = false, join = false;
  read_record(r, "AsrRequired", [&](const std::string& k, bool probe) {
    if (k == "encoder") { if (!probe) { a.encoder = read_string(r); enc = true; } return true; }
    if (k == "decoder") { if (!probe) { a.decoder = read_string(r); dec = true; } return true; }
    if (k == "joiner") { if (!probe) { a.joiner = read_string(r); join = true; } return true; }
    if (k == "files") { if (!probe) a.files = read_list(r, read_string); return true; }
    return false;
  });
  close_record(r, {{"encoder", enc}, {"decoder", dec}, {"joiner", join}});
  return a;
}

MtRequired read_mt_required(Reader& r) {
  MtRequired m;
  read_record(r, "MtRequired", [&](const std::string& k, bool probe) {
    if (k == "files") { if (!probe) m.files = read_list(r, read_string); return true; }
    return false;
  });
  close_record(r, {});
  return m;
}

RequiredSpec read_required(Reader& r) {
  RequiredSpec q;
  read_record(r, "RequiredSpec", [&](const std::string& k, bool probe) {
    if (k == "asr") { if (!probe) q.asr = read_optional(r, read_asr_required); return true; }
    if (k == "mt") { if (!probe) q.mt = read_optional(r, read_mt_required); return true; }
    return false;
  });
  close_record(r, {});
  return q;
}

InstallSpec read_install(Reader& r) {
  InstallSpec in;
  bool dir = false;
  read_record(r, "InstallSpec", [&](const std::string& k, bool probe) {
    if (k == "dir") { if (!probe) { in.dir = read_string(r); dir = true; } return true; }
    if (k == "archiveRoot") { if (!probe) in.archive_root = read_optional(r, read_string); return true; }
    if (k == "archiveRoots") { if (!probe) in.archive_roots = read_list(r, read_string); return true; }
    if (k == "directions") { if (!probe) in.directions = read_list(r, read_string); return true; }
    return false;
  });
  close_record(r, {{"dir", dir}});
  return in;
}

CatalogEntry read_entry(Reader& r) {
  CatalogEntry e;
  bool id = false, kind = false, tier = false, title = false, desc = false, bundled = false, downloadable = false,
       install = false, required = false;
  read_record(r, "CatalogEntry", [&](const std::string& k, bool probe) {
    if (k == "id") { if (!probe) { e.id = read_string(r); id = true; } return true; }
    if (k == "kind") {
      if (!probe) { e.kind = read_enum<ModelKind>(r, {{"asr", ModelKind::Asr}, {"mt", ModelKind::Mt}}); kind = true; }
      return true;
    }
    if (k == "tier") { if (!probe) { e.tier = read_string(r); tier = true; } return true; }
    if (k == "title") { if (!probe) { e.title = read_string(r); title = true; } return true; }
    if (k == "description") { if (!probe) { e.description = read_string(r); desc = true; } return true; }
    if (k == "bundled") { if (!probe) { e.bundled = read_bool(r); bundled = true; } return true; }
    if (k == "downloadable") { if (!probe) { e.downloadable = read_bool(r); downloadable = true; } return true; }
    if (k == "install") { if (!probe) { e.install = read_install(r); install = true; } return true; }
    if (k == "required") { if (!probe) { e.required = read_required(r); required = true; } return true; }
    if (k == "archive") { if (!probe) e.archive = read_optional(r, read_archive); return true; }
    if (k == "pruneProfile") { if (!probe) e.prune_profile = read_optional(r, read_string); return true; }
    if (k == "sizes") { if (!probe) e.sizes = read_sizes(r); return true; }
    if (k == "licenses") { if (!probe) e.licenses = read_list(r, read_license); return true; }
    if (k == "sourceUrl") { if (!probe) e.source_url = read_optional(r, read_string); return true; }
    return false;
  });
  close_record(r, {{"id", id},
                   {"kind", kind},
                   {"tier", tier},
                   {"title", title},
                   {"description", desc},
                   {"bundled", bundled},
                   {"downloadable", downloadable},
                   {"install", install},
                   {"required", required}});
  return e;
}

Catalog read_catalog(Reader& r) {
  Catalog c;
  bool version = false, models = false;
  read_record(r, "Catalog", [&](const std::string& k, bool probe) {
    if (k == "version") { if (!probe) { c.version = read_unsigned<std::uint32_t>(r, "u32"); version = true; } return true; }
    if (k == "models") { if (!probe) { c.models = read_list(r, read_entry); models = true; } return true; }
    return false;
  });
  close_record(r, {{"version", version}, {"models", models}});
  return c;
}

}  // namespace

std::string CatalogParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

tl::expected<Catalog, CatalogParseError> parse_catalog_json(std::string_view text) {
  Reader r(text);
  try {
    Catalog c = read_catalog(r);
    if (r.peek_ws() != -1) r.fail_peek("trailing characters");
    return c;
  } catch (Failure& f) {
    return tl::unexpected(std::move(f.error));
  }
}

}  // namespace models
