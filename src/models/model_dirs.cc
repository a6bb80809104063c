// Where model folders are found (the model roots) and whether a folder holds a
// complete model. Only reads the file system.

#include <sys/stat.h>

#include "models/models.h"

namespace models {
namespace {

// The `error_code` overload does not throw for file system errors; a path that cannot be examined
// counts as no directory.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // links followed
}

std::string env_note() { return "（若设置了 " + std::string(kModelDirEnv) + "，它也会被优先查找。）"; }

// A name fits when it starts with the role, ends in ".onnx", and contains ".int8." exactly when
// the precision is "int8". So "encoder-a.int8.onnx" serves "int8" only, and "encoder-a.onnx"
// serves every other precision word.
bool has_role_file(const std::vector<std::string>& names, std::string_view role, std::string_view precision) {
  const bool want_int8 = precision == "int8";
  for (const auto& n : names) {
    if (n.rfind(role, 0) != 0) continue;
    // The length test comes first because `n.size() - 5` would wrap around for a shorter name.
    if (n.size() < 5 || n.compare(n.size() - 5, 5, ".onnx") != 0) continue;
    if ((n.find(".int8.") != std::string::npos) == want_int8) return true;
  }
  return false;
}

}  // namespace

// Builds the candidates in order of preference and returns the first that is a directory, whatever
// it holds; `missing_files` judges the contents separately. On failure the text lists each path
// tried, in the same order, followed by the hint.
tl::expected<ResolvedModelDir, std::string> find_model_dir(const ModelRoots& roots, bool shipped,
                                                           std::string_view install_dir, std::string_view label,
                                                           std::string_view hint) {
  std::vector<std::pair<fs::path, ModelRootKind>> candidates;
  if (roots.env_override) candidates.emplace_back(*roots.env_override / install_dir, ModelRootKind::EnvOverride);
  // The resource and development roots are searched only for the built-in tiers; a downloaded
  // model can come from the override or the user data folder.
  if (shipped) {
    if (roots.resource_models) candidates.emplace_back(*roots.resource_models / install_dir, ModelRootKind::BundledResource);
    if (roots.dev_source_tree) candidates.emplace_back(*roots.dev_source_tree / install_dir, ModelRootKind::DevSourceTree);
  }
  // The Linux packages carry no model files: a user places the built-in ones
  // in the user data folder, searched last for them too.
  if (roots.user_data) candidates.emplace_back(*roots.user_data / install_dir, ModelRootKind::UserData);
  std::vector<std::string> tried;
  for (const auto& [path, via] : candidates) {
    if (is_dir(path)) return ResolvedModelDir{path, via};
    tried.push_back(path.string() + " （不存在）");
  }
  // Keeps the list in the message from being empty when no root is known.
  if (candidates.empty()) tried.push_back("没有可用的候选目录");
  std::string list;
  // The first item gets no separator because the message below already ends its heading with one.
  for (std::size_t i = 0; i < tried.size(); ++i) list += (i ? "\n  - " : "") + tried[i];
  return tl::unexpected("找不到" + std::string(label) + "。已尝试：\n  - " + list + "\n\n" + std::string(hint));
}

std::string required_files_text(const CatalogEntry& entry) {
  std::string out;
  if (entry.required.asr) {
    const auto& a = *entry.required.asr;
    for (const auto& f : a.files) out += f + "、";
    const std::pair<const char*, const std::string*> roles[] = {
        {"encoder", &a.encoder}, {"decoder", &a.decoder}, {"joiner", &a.joiner}};
    for (const auto& [role, precision] : roles) {
      out += std::string(role) + (*precision == "int8" ? "*.int8.onnx" : "*.onnx（非 int8）") + "、";
    }
    // Each piece above ends with the separator, so the last one is cut off. Its length is taken in
    // bytes, since it is a multi-byte character. The three roles always add text, so there is
    // something to cut.
    out.erase(out.size() - std::string("、").size());
  } else if (entry.required.mt) {
    out = "每个方向子文件夹（";
    for (std::size_t i = 0; i < entry.install.directions.size(); ++i)
      out += (i ? "、" : "") + entry.install.directions[i];
    out += "）里的 ";
    for (std::size_t i = 0; i < entry.required.mt->files.size(); ++i)
      out += (i ? "、" : "") + entry.required.mt->files[i];
  }
  return out;
}

tl::expected<ResolvedModelDir, std::string> resolve_model_dir(const ModelRoots& roots, const CatalogEntry& entry) {
  const bool asr = entry.kind == ModelKind::Asr;
  // Decided by the tier text, not by the entry's `bundled` flag. It selects both the roots to
  // search and the hint: place the files by hand, or download the model.
  const bool shipped = entry.tier == (asr ? "builtin" : "base");
  std::string label = (asr ? "语音识别模型「" : "翻译模型「") + entry.title + "」";
  std::string hint;
  if (!shipped) {
    hint = std::string("→ 打开「模型」页下载该模型，或切换回") + (asr ? "内置模型" : "基础模型") + "。\n" + env_note();
  } else {
    // Without a user data folder the hint shows the general location instead of a resolved path.
    const std::string user = roots.user_data ? roots.user_data->string() : "$XDG_DATA_HOME/quillmere/models";
    hint = "→ Linux 版安装包不附带内置模型文件，需要自己放置：在环境变量 " + std::string(kModelDirEnv) +
           " 指向的目录或用户数据目录 " + user + " 下建立文件夹 " + entry.install.dir + "，放入：" +
           required_files_text(entry) + "，然后重新开始。模型从哪里获取见 README 的「Models」一节。";
  }
  return find_model_dir(roots, shipped, entry.install.dir, label, hint);
}

tl::expected<ResolvedModelDir, std::string> resolve_asr_model_dir(const ModelRoots& roots, AsrModelTier tier) {
  return resolve_model_dir(roots, asr_catalog_entry(tier));
}

tl::expected<ResolvedModelDir, std::string> resolve_mt_model_dir(const ModelRoots& roots, MtModelTier tier) {
  return resolve_model_dir(roots, mt_catalog_entry(tier));
}

// Returns bare file names, not paths, in whatever order the directory yields them. Failure to open
// the folder is an error, distinct from an empty list.
tl::expected<std::vector<std::string>, std::string> list_dir_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected("无法读取 " + dir.string() + "：" + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // Links to regular files count too, as the test follows them. An entry whose type cannot be
    // read is skipped.
    if (!it->is_regular_file(tec) || tec) continue;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// An error means the check could not be made; an empty list means nothing is missing. The folder
// is read once, and both the role patterns and the exact names are matched against that listing.
tl::expected<std::vector<std::string>, std::string> missing_asr_files(const fs::path& dir, const CatalogEntry& entry) {
  auto names = list_dir_names(dir);
  if (!names) return tl::unexpected(names.error());
  if (!entry.required.asr) return tl::unexpected("catalog 缺少 " + entry.id + " 的 ASR 文件要求");
  const auto& req = *entry.required.asr;
  std::vector<std::string> missing;
  const std::pair<std::string_view, const std::string*> roles[] = {
      {"encoder", &req.encoder}, {"decoder", &req.decoder}, {"joiner", &req.joiner}};
  for (const auto& [role, precision] : roles) {
    // Reports the pattern and the precision, for example "encoder*.onnx（int8）", because no exact
    // file name is known.
    if (!has_role_file(*names, role, *precision)) missing.push_back(std::string(role) + "*.onnx（" + *precision + "）");
  }
  for (const auto& f : req.files) {
    bool found = false;
    for (const auto& n : *names) found = found || n == f;
    if (!found) missing.push_back(f);
  }
  return missing;
}

tl::expected<std::vector<std::string>, std::string> missing_mt_files(const fs::path& dir, const CatalogEntry& entry) {
  if (!entry.required.mt) return tl::unexpected("catalog 缺少 " + entry.id + " 的 MT 文件要求");
  // Without this test the loops would run zero times and an empty folder would pass as complete.
  if (entry.install.directions.empty()) return tl::unexpected("catalog 未给 " + entry.id + " 配置方向目录");
  std::vector<std::string> missing;
  // Each file is wanted in each direction folder: two directions and three files make six checks,
  // and a gap is reported as "direction/file".
  for (const auto& d : entry.install.directions) {
    for (const auto& f : entry.required.mt->files) {
      if (!is_file_followed(dir / d / f)) missing.push_back(d + "/" + f);
    }
  }
  return missing;
}

tl::expected<std::vector<std::string>, std::string> missing_files(const fs::path& dir, const CatalogEntry& entry) {
  return entry.kind == ModelKind::Mt ? missing_mt_files(dir, entry) : missing_asr_files(dir, entry);
}

// Fixed at build time. Without the macro there is no development root; with it, `model_roots`
// looks for "assets/models" below this folder.
std::optional<fs::path> build_source_dir() {
#ifdef QM_MODELS_DEV_SOURCE_DIR
  return fs::path(QM_MODELS_DEV_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace models
