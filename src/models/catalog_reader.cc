// The catalog's strict reader, on the settings layer's typed JSON reader: each
// record is decoded while it is read, so an error names the first problem in
// document order and the position where reading stopped (the texts and
// positions are part of the format).

#include <array>

#include "json_reader/json_reader.h"
#include "models/models.h"

namespace models {
namespace {

using json_reader::JsonField;
using json_reader::JsonReader;
using json_reader::JsonResult;
using json_reader::Presence;

// Callers name T explicitly, as in read_list<std::string>(...): a plain function is not a
// std::function, so T could not be deduced from it, but with T fixed it converts.
template <class T>
using Read = std::function<JsonResult<T>(JsonReader&)>;

// Wraps the member function as a free function so that it can be passed as a Read<std::string>.
JsonResult<std::string> read_string(JsonReader& r) { return r.read_string(); }

// `null` reads as absent; anything else must be a value of the type.
template <class T>
JsonResult<void> read_optional(JsonReader& r, std::optional<T>& out, const Read<T>& read) {
  // Three outcomes: an error, true for a null, or false. On false the value must still be unread,
  // because read(r) below decodes that same value.
  auto is_null = r.read_null();
  if (!is_null) return tl::unexpected(is_null.error());
  if (*is_null) {
    out.reset();
    return {};
  }
  // out is assigned only when read succeeds; after an error it keeps what it held before.
  return read(r).map([&](T v) { out = std::move(v); });
}

// Decodes an array element by element, stopping at the first error. On failure out still holds the
// elements decoded so far; the record readers then pass the error up instead of their record, so a
// partial list never leaves this reader.
template <class T>
JsonResult<void> read_list(JsonReader& r, std::vector<T>& out, const Read<T>& read) {
  out.clear();
  if (auto b = r.begin_array(); !b) return b;
  for (;;) {
    // For ["a", "b"] this yields true, true, then false, and the false ends the loop with two
    // elements. An empty array gives false at once and leaves out empty, which counts as success.
    auto more = r.next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
    auto v = read(r);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

JsonResult<void> read_strings(JsonReader& r, std::vector<std::string>& out) {
  return read_list<std::string>(r, out, read_string);
}

// The limit is the type's own maximum, so the full 64-bit range is allowed. As in the helpers
// below, out is written only on success.
JsonResult<void> read_u64(JsonReader& r, std::uint64_t& out) {
  return r.read_unsigned(UINT64_MAX, "u64").map([&](std::uint64_t v) { out = v; });
}

JsonResult<void> read_text(JsonReader& r, std::string& out) {
  return r.read_string().map([&](std::string v) { out = std::move(v); });
}

JsonResult<void> read_flag(JsonReader& r, bool& out) {
  return r.read_bool().map([&](bool v) { out = v; });
}

// Unlike read_text, this accepts null and turns it into an empty optional.
JsonResult<void> read_opt_text(JsonReader& r, std::optional<std::string>& out) {
  return read_optional<std::string>(r, out, read_string);
}

// The pattern shared by all record readers here: a local record, a table of fields whose lambdas
// write into it by reference, and read_struct to drive them. The table cannot be static, since its
// lambdas refer to this call's record. A field whose lambda does not run keeps the value the
// record was created with.
JsonResult<LicenseSpec> read_license(JsonReader& r) {
  LicenseSpec l;
  const JsonField fields[] = {
      {"component", Presence::Required, [&](JsonReader& r) { return read_text(r, l.component); }},
      {"license", Presence::Required, [&](JsonReader& r) { return read_text(r, l.license); }},
      {"licenseUrl", Presence::Optional, [&](JsonReader& r) { return read_opt_text(r, l.license_url); }},
      {"requiresAttribution", Presence::Defaulted, [&](JsonReader& r) { return read_flag(r, l.requires_attribution); }},
      {"attribution", Presence::Optional, [&](JsonReader& r) { return read_opt_text(r, l.attribution); }},
  };
  // The record is handed out only if the whole struct was read; otherwise the reader's error
  // passes through unchanged and the half-filled record is dropped.
  return r.read_struct("LicenseSpec", fields).map([&] { return l; });
}

// installedBytes later joins the archive size in the free-space check of install_model.
JsonResult<SizeSpec> read_sizes(JsonReader& r) {
  SizeSpec s;
  const JsonField fields[] = {
      {"installedBytes", Presence::Defaulted, [&](JsonReader& r) { return read_u64(r, s.installed_bytes); }},
  };
  return r.read_struct("SizeSpec", fields).map([&] { return s; });
}

// Checks the shape only: a sha256 of the wrong length or a sizeBytes of 0 still decodes here, and
// Models::start_download refuses such an entry later.
JsonResult<ArchiveSpec> read_archive(JsonReader& r) {
  ArchiveSpec a;
  // The order matters, because read_enum reports a position in this array. The spellings are the
  // same as those of to_string(ArchiveFormat).
  static constexpr std::array<std::string_view, 2> kFormats = {"tar-gz", "tar-bz2"};
  const JsonField fields[] = {
      {"url", Presence::Required, [&](JsonReader& r) { return read_text(r, a.url); }},
      {"format", Presence::Required,
       [&](JsonReader& r) {
         // "tar-gz" is index 0 and gives TarGz; "tar-bz2" is index 1 and gives TarBz2. Every index
         // but 0 maps to TarBz2, so a third format needs a change here as well as in the array.
         return r.read_enum(kFormats).map(
             [&](std::size_t i) { a.format = i == 0 ? ArchiveFormat::TarGz : ArchiveFormat::TarBz2; });
       }},
      {"sha256", Presence::Required, [&](JsonReader& r) { return read_text(r, a.sha256); }},
      {"sizeBytes", Presence::Required, [&](JsonReader& r) { return read_u64(r, a.size_bytes); }},
      {"maxExtractedBytes", Presence::Required, [&](JsonReader& r) { return read_u64(r, a.max_extracted_bytes); }},
  };
  return r.read_struct("ArchiveSpec", fields).map([&] { return a; });
}

// The three named parts must be present, while files can list further ones.
JsonResult<AsrRequired> read_asr_required(JsonReader& r) {
  AsrRequired a;
  const JsonField fields[] = {
      {"encoder", Presence::Required, [&](JsonReader& r) { return read_text(r, a.encoder); }},
      {"decoder", Presence::Required, [&](JsonReader& r) { return read_text(r, a.decoder); }},
      {"joiner", Presence::Required, [&](JsonReader& r) { return read_text(r, a.joiner); }},
      {"files", Presence::Defaulted, [&](JsonReader& r) { return read_strings(r, a.files); }},
  };
  return r.read_struct("AsrRequired", fields).map([&] { return a; });
}

JsonResult<MtRequired> read_mt_required(JsonReader& r) {
  MtRequired m;
  const JsonField fields[] = {
      {"files", Presence::Defaulted, [&](JsonReader& r) { return read_strings(r, m.files); }},
  };
  return r.read_struct("MtRequired", fields).map([&] { return m; });
}

// The sections are not compared with the entry's kind here, so an object holding both asr and mt
// decodes.
JsonResult<RequiredSpec> read_required(JsonReader& r) {
  RequiredSpec q;
  const JsonField fields[] = {
      {"asr", Presence::Optional,
       [&](JsonReader& r) { return read_optional<AsrRequired>(r, q.asr, read_asr_required); }},
      {"mt", Presence::Optional, [&](JsonReader& r) { return read_optional<MtRequired>(r, q.mt, read_mt_required); }},
  };
  return r.read_struct("RequiredSpec", fields).map([&] { return q; });
}

// dir is joined to the user models root to form the install target, and it is also what a parked
// copy's marker stores. restore_parked_copies compares the two as exact strings, so a catalog that
// respells dir no longer matches older markers.
JsonResult<InstallSpec> read_install(JsonReader& r) {
  InstallSpec in;
  const JsonField fields[] = {
      {"dir", Presence::Required, [&](JsonReader& r) { return read_text(r, in.dir); }},
      {"archiveRoot", Presence::Optional, [&](JsonReader& r) { return read_opt_text(r, in.archive_root); }},
      {"archiveRoots", Presence::Defaulted, [&](JsonReader& r) { return read_strings(r, in.archive_roots); }},
      {"directions", Presence::Defaulted, [&](JsonReader& r) { return read_strings(r, in.directions); }},
  };
  return r.read_struct("InstallSpec", fields).map([&] { return in; });
}

// Joins the readers above into one model record. Nested readers return their errors as they are,
// so a problem deep inside an entry keeps its own message and position.
JsonResult<CatalogEntry> read_entry(JsonReader& r) {
  CatalogEntry e;
  // Indexed like kFormats: position 0 is Asr and any other is Mt, so the array and the test in the
  // lambda have to change together.
  static constexpr std::array<std::string_view, 2> kKinds = {"asr", "mt"};
  const JsonField fields[] = {
      {"id", Presence::Required, [&](JsonReader& r) { return read_text(r, e.id); }},
      {"kind", Presence::Required,
       [&](JsonReader& r) {
         return r.read_enum(kKinds).map([&](std::size_t i) { e.kind = i == 0 ? ModelKind::Asr : ModelKind::Mt; });
       }},
      {"tier", Presence::Required, [&](JsonReader& r) { return read_text(r, e.tier); }},
      {"title", Presence::Required, [&](JsonReader& r) { return read_text(r, e.title); }},
      {"description", Presence::Required, [&](JsonReader& r) { return read_text(r, e.description); }},
      {"bundled", Presence::Required, [&](JsonReader& r) { return read_flag(r, e.bundled); }},
      {"downloadable", Presence::Required, [&](JsonReader& r) { return read_flag(r, e.downloadable); }},
      {"install", Presence::Required,
       [&](JsonReader& r) { return read_install(r).map([&](InstallSpec v) { e.install = std::move(v); }); }},
      {"required", Presence::Required,
       [&](JsonReader& r) { return read_required(r).map([&](RequiredSpec v) { e.required = std::move(v); }); }},
      {"archive", Presence::Optional,
       [&](JsonReader& r) { return read_optional<ArchiveSpec>(r, e.archive, read_archive); }},
      {"pruneProfile", Presence::Optional, [&](JsonReader& r) { return read_opt_text(r, e.prune_profile); }},
      {"sizes", Presence::Defaulted,
       [&](JsonReader& r) { return read_sizes(r).map([&](SizeSpec v) { e.sizes = v; }); }},
      {"licenses", Presence::Defaulted,
       [&](JsonReader& r) { return read_list<LicenseSpec>(r, e.licenses, read_license); }},
      {"sourceUrl", Presence::Optional, [&](JsonReader& r) { return read_opt_text(r, e.source_url); }},
  };
  return r.read_struct("CatalogEntry", fields).map([&] { return e; });
}

}  // namespace

std::string CatalogParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

tl::expected<Catalog, CatalogParseError> parse_catalog_json(std::string_view text) {
  Catalog c;
  JsonReader r(text);
  const JsonField fields[] = {
      {"version", Presence::Required,
       [&](JsonReader& r) {
         // The limit passed to read_unsigned is the largest 32-bit value, 4294967295, so the
         // narrowing cast loses nothing.
         return r.read_unsigned(UINT32_MAX, "u32").map([&](std::uint64_t v) { c.version = static_cast<std::uint32_t>(v); });
       }},
      {"models", Presence::Required,
       [&](JsonReader& r) { return read_list<CatalogEntry>(r, c.models, read_entry); }},
  };
  // finish runs only after the struct was read without error, and its own error fails the parse
  // too, even though c is fully filled by then.
  auto ok = r.read_struct("Catalog", fields).and_then([&] { return r.finish(); });
  // Copying the three parts keeps the JSON reader's error type out of this function's result.
  if (!ok) return tl::unexpected(CatalogParseError{ok.error().message, ok.error().line, ok.error().column});
  return c;
}

}  // namespace models
