/*
 * Loads the built-in model catalog on first use, checks it, and answers lookups by id or by kind
 * and tier. The text is parsed, passed through validate_catalog and only then published in
 * g_catalog under the mutex, so later calls return the same object. Tier lookups for the two model
 * kinds go through that shared catalog and throw CatalogBroken when no entry matches, while the
 * find functions search whatever catalog they are given and answer null.
 */
#include <mutex>

#include "models/models.h"

namespace models {
namespace {

bool install_dir_is_safe(std::string_view dir) {
  if (dir.empty()) return false;
  if (dir.find('\\') != std::string_view::npos || dir.find(':') != std::string_view::npos) return false;
  if (dir.front() == '/') return false;
  // Checks each part between slashes: "a/../b" gives "a", then "..", and is refused. The <= lets a
  // trailing slash yield one last empty part, which passes.
  std::size_t start = 0;
  bool first = true;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    std::string_view part = dir.substr(start, end - start);
    if (first && part == ".") return false;
    if (part == "..") return false;
    first = false;
    start = end + 1;
  }
  return true;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::mutex g_load_mutex;
const Catalog* g_catalog = nullptr;  // set once, never freed: entries are handed out by reference

const CatalogEntry& tier_entry(ModelKind kind, std::string_view tier) {
  if (const auto* e = find_tier_entry(model_catalog(), kind, tier)) return *e;
  throw CatalogBroken("catalog must contain every model tier");
}

}  // namespace

// Stops at the first problem and returns its text. It runs while model_catalog holds g_load_mutex,
// so it must work on its argument and never call model_catalog, which would lock the same mutex
// twice.
tl::expected<void, std::string> validate_catalog(const Catalog& catalog) {
  if (catalog.version != 1) return tl::unexpected("不支持的 catalog 版本 " + std::to_string(catalog.version));
  std::vector<std::string_view> ids;
  for (const auto& e : catalog.models) {
    for (auto id : ids) {
      if (id == e.id) return tl::unexpected("模型 id 重复：" + e.id);
    }
    ids.push_back(e.id);
    if (!install_dir_is_safe(e.install.dir)) {
      return tl::unexpected("模型 " + e.id + " 的安装目录不安全：" + e.install.dir);
    }
    if (!e.bundled && e.install.directions.empty() && e.install.archive_roots.empty() && !e.install.archive_root) {
      return tl::unexpected("模型 " + e.id + " 既没有方向目录也没有归档根目录");
    }
    // An entry without an archive is valid unless it is downloadable; the continue also keeps the
    // dereference below from touching an empty optional.
    if (!e.archive) {
      if (e.downloadable) return tl::unexpected("模型 " + e.id + " 标记为可下载但没有归档信息");
      continue;
    }
    const auto& a = *e.archive;
    // Searching backwards from position 0 can only match at the start, so this is a case-sensitive
    // prefix test, applied even to entries that are not downloadable.
    if (a.url.rfind("https://", 0) != 0) return tl::unexpected("模型 " + e.id + " 的下载地址必须是 HTTPS");
    if (e.downloadable) {
      if (!is_hex64(a.sha256)) return tl::unexpected("模型 " + e.id + " 的 SHA-256 未填写或格式错误");
      if (a.size_bytes == 0 || a.max_extracted_bytes == 0) return tl::unexpected("模型 " + e.id + " 的归档体积未填写");
    }
    if (e.id == "mt-big" && a.url.find("/releases/download/models-v1/") == std::string::npos) {
      return tl::unexpected(std::string("mt-big 的下载地址必须位于 models-v1 release"));
    }
  }
  const std::pair<ModelKind, std::string_view> tiers[] = {
      {ModelKind::Asr, "builtin"}, {ModelKind::Asr, "high-accuracy"}, {ModelKind::Mt, "base"}, {ModelKind::Mt, "big"}};
  // Exactly one, because find_tier_entry returns the first match and would hide a second.
  for (const auto& [kind, tier] : tiers) {
    std::size_t count = 0;
    for (const auto& e : catalog.models) {
      if (e.kind == kind && e.tier == tier) ++count;
    }
    if (count != 1) {
      return tl::unexpected(std::string(to_string(kind)) + "/" + std::string(tier) + " 档必须恰好有一个模型（当前 " +
                            std::to_string(count) + "）");
    }
  }
  return {};
}

// A failed parse or validation throws before g_catalog is set, so the next call tries again.
const Catalog& model_catalog() {
  std::lock_guard lock(g_load_mutex);
  if (g_catalog) return *g_catalog;
  auto parsed = parse_catalog_json(builtin_catalog_text());
  if (!parsed) throw CatalogBroken("embedded model catalog is invalid JSON: " + parsed.error().to_string());
  if (auto valid = validate_catalog(*parsed); !valid) {
    throw CatalogBroken("embedded model catalog failed validation: " + valid.error());
  }
  g_catalog = new Catalog(std::move(*parsed));
  return *g_catalog;
}

const CatalogEntry& asr_catalog_entry(AsrModelTier tier) { return tier_entry(ModelKind::Asr, to_string(tier)); }

const CatalogEntry& mt_catalog_entry(MtModelTier tier) { return tier_entry(ModelKind::Mt, to_string(tier)); }

// The single root comes first, then the list in its order. The views point into the entry, which
// must outlive them.
std::vector<std::string_view> archive_roots(const CatalogEntry& entry) {
  std::vector<std::string_view> roots;
  if (entry.install.archive_root) roots.push_back(*entry.install.archive_root);
  for (const auto& r : entry.install.archive_roots) roots.push_back(r);
  return roots;
}

const CatalogEntry* find_entry(const Catalog& catalog, std::string_view id) {
  for (const auto& e : catalog.models) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const CatalogEntry* find_tier_entry(const Catalog& catalog, ModelKind kind, std::string_view tier) {
  for (const auto& e : catalog.models) {
    if (e.kind == kind && e.tier == tier) return &e;
  }
  return nullptr;
}

// Repeats the tier names that validate_catalog requires; change both together.
bool is_known_tier(ModelKind kind, std::string_view tier) {
  return kind == ModelKind::Asr ? (tier == "builtin" || tier == "high-accuracy") : (tier == "base" || tier == "big");
}

}  // namespace models
