#pragma once
// The built-in model catalog: speech (asr) and translation (mt) models by id
// and tier, their archives, required files and licences. Part of the models library (models.h).
//
// Threads: `model_catalog()` and the lookups may be called from any thread;
// the catalog is read-only after its first load. A broken built-in catalog is
// a programming error: the lookups throw `CatalogBroken`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "settings/settings.h"

namespace models {

namespace fs = std::filesystem;

enum class ModelKind { Asr, Mt };
enum class ArchiveFormat { TarGz, TarBz2 };

std::string_view to_string(ModelKind kind);       // "asr", "mt"
std::string_view to_string(ArchiveFormat format);  // "tar-gz", "tar-bz2"

struct InstallSpec {
  std::string dir;  // relative to a model root, "/" separated ("mt/big")
  std::optional<std::string> archive_root;
  std::vector<std::string> archive_roots;
  std::vector<std::string> directions;  // mt only: en→zh first, zh→en second
};

struct AsrRequired {
  std::string encoder;  // precision words: "int8" or anything else (written "fp32")
  std::string decoder;
  std::string joiner;
  std::vector<std::string> files;
};

struct MtRequired {
  std::vector<std::string> files;  // required in every direction folder
};

struct RequiredSpec {
  std::optional<AsrRequired> asr;
  std::optional<MtRequired> mt;
};

struct ArchiveSpec {
  std::string url;
  ArchiveFormat format = ArchiveFormat::TarGz;
  std::string sha256;                   // 64 hex digits, any case; may be empty when not downloadable
  std::uint64_t size_bytes = 0;         // bounds the download
  std::uint64_t max_extracted_bytes = 0;  // bounds what extraction writes; 0 = no cap
};

struct SizeSpec {
  std::uint64_t installed_bytes = 0;
};

struct LicenseSpec {
  std::string component;
  std::string license;  // SPDX
  std::optional<std::string> license_url;
  bool requires_attribution = false;
  std::optional<std::string> attribution;
};

struct CatalogEntry {
  std::string id;
  ModelKind kind = ModelKind::Asr;
  std::string tier;
  std::string title;
  std::string description;
  bool bundled = false;
  bool downloadable = false;
  InstallSpec install;
  RequiredSpec required;
  std::optional<ArchiveSpec> archive;
  std::optional<std::string> prune_profile;
  SizeSpec sizes;
  std::vector<LicenseSpec> licenses;
  std::optional<std::string> source_url;
};

struct Catalog {
  std::uint32_t version = 0;
  std::vector<CatalogEntry> models;
};

// A reading error of the catalog text: the reader's message, and where it stopped
// (1-based line; column = bytes of that line read so far).
struct CatalogParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string to_string() const;  // "missing field `id` at line 3 column 5"
};

// Reads the catalog document strictly (duplicate fields, null vs absent,
// integer widths, enumeration forms, trailing characters). Does not validate.
tl::expected<Catalog, CatalogParseError> parse_catalog_json(std::string_view text);

// The first rule the catalog breaks, as its user-facing text; nothing when valid.
tl::expected<void, std::string> validate_catalog(const Catalog& catalog);

// The built-in catalog text compiled into the program.
std::string_view builtin_catalog_text();

// Thrown when the built-in catalog does not read or validate, or lacks a tier.
struct CatalogBroken : std::logic_error {
  using std::logic_error::logic_error;
};

// The process-wide catalog, loaded and validated on first use (concurrent first
// users wait; a failed load is retried by the next caller). Throws CatalogBroken.
const Catalog& model_catalog();

// The tier preferences select a catalog entry by the tier text of the same name.
using AsrModelTier = settings::AsrModelTier;
using MtModelTier = settings::MtModelTier;
std::string_view to_string(AsrModelTier tier);  // "builtin", "high-accuracy"
std::string_view to_string(MtModelTier tier);   // "base", "big"

const CatalogEntry& asr_catalog_entry(AsrModelTier tier);  // throws CatalogBroken
const CatalogEntry& mt_catalog_entry(MtModelTier tier);    // throws CatalogBroken
// `archiveRoot` first, then `archiveRoots`, as they stand (duplicates kept).
std::vector<std::string_view> archive_roots(const CatalogEntry& entry);
// The catalog entry with exactly this id, or null.
const CatalogEntry* find_entry(const Catalog& catalog, std::string_view id);
// The first entry of this kind and tier text, or null.
const CatalogEntry* find_tier_entry(const Catalog& catalog, ModelKind kind, std::string_view tier);
// Whether the tier text is one of its kind's two tiers.
bool is_known_tier(ModelKind kind, std::string_view tier);

}  // namespace models
