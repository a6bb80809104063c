/*
 * Turns the models library's errors and enum values into text. ModelError::message builds the
 * Chinese sentence that the install job logs and sends with a failed phase, filling it from
 * whichever fields belong to the error's kind. The to_string overloads return fixed ASCII
 * identifiers instead, as views of string literals that stay valid for the whole run. Those for
 * model kind and archive format match the spellings the catalog reader accepts.
 */
#include "models/models.h"

namespace models {

std::string ModelError::message() const {
  switch (kind) {
    case ModelErrorKind::UnknownModel: return "未知模型：" + text;
    case ModelErrorKind::NotDownloadable: return "模型 " + text + " 暂不提供下载";
    case ModelErrorKind::AlreadyInstalled: return "模型 " + text + " 已安装，如需修复请先删除";
    case ModelErrorKind::BuiltInNotRemovable: return "内置模型随应用分发，不能删除";
    case ModelErrorKind::SelectedModel: return "该模型当前被选中，请先切换到其他模型再删除";
    case ModelErrorKind::Transcribing: return "正在转写，请先停止再删除模型";
    case ModelErrorKind::JobRunning: return "已有模型下载任务进行中";
    case ModelErrorKind::Download: return "下载失败：" + text;
    case ModelErrorKind::HttpStatus: return "下载失败：HTTP " + std::to_string(status_code);
    case ModelErrorKind::ChecksumMismatch: return "校验失败：期望 " + text + "，实际 " + actual;
    case ModelErrorKind::UnsafeArchive: return "归档内容不安全：" + text;
    case ModelErrorKind::Extract: return "解压失败：" + text;
    case ModelErrorKind::InsufficientSpace:
      // Whole mebibytes, rounded down: 150000000 bytes shows as 143, and anything under 1048576
      // shows as 0.
      return "磁盘空间不足：需要约 " + std::to_string(needed_bytes / 1048576) + " MB，可用约 " + std::to_string(free_bytes / 1048576) +
             " MB";
    case ModelErrorKind::Incomplete: return "模型文件不完整：" + text;
    case ModelErrorKind::Io: return "文件操作失败：" + text;
    case ModelErrorKind::Cancelled: return "下载已取消";
    case ModelErrorKind::Other: return text;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return text;
}

// Everything but Asr reads as "mt"; a third kind would need its own branch.
std::string_view to_string(ModelKind kind) { return kind == ModelKind::Asr ? "asr" : "mt"; }

std::string_view to_string(ArchiveFormat format) { return format == ArchiveFormat::TarGz ? "tar-gz" : "tar-bz2"; }

std::string_view to_string(AsrModelTier tier) {
  return tier == AsrModelTier::Builtin ? "builtin" : "high-accuracy";
}

std::string_view to_string(MtModelTier tier) { return tier == MtModelTier::Base ? "base" : "big"; }

std::string_view to_string(ModelPhase phase) {
  switch (phase) {
    case ModelPhase::Downloading: return "downloading";
    case ModelPhase::Verifying: return "verifying";
    case ModelPhase::Extracting: return "extracting";
    case ModelPhase::Validating: return "validating";
    case ModelPhase::Done: return "done";
    case ModelPhase::Cancelled: return "cancelled";
    case ModelPhase::Failed: return "failed";
  }
  return "failed";
}

std::string_view to_string(ModelRootKind kind) {
  switch (kind) {
    case ModelRootKind::EnvOverride: return "env-override";
    case ModelRootKind::BundledResource: return "bundled-resource";
    case ModelRootKind::DevSourceTree: return "dev-source-tree";
    case ModelRootKind::UserData: return "user-data";
  }
  return "user-data";
}

}  // namespace models
