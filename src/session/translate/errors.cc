/*
 * Builds the readable texts for translator capabilities and errors from their stored fields.
 */
#include "session/translate/translate.h"

namespace translate {

std::string TranslateCaps::debug() const {
  return std::string("TranslateCaps { incremental: ") + (incremental ? "true" : "false") +
         ", offline: " + (offline ? "true" : "false") +
         ", typical_latency_ms: " + std::to_string(typical_latency_ms) + " }";
}

std::string TranslateError::text() const {
  switch (kind) {
    case TranslateErrorKind::NotInitialized: return "翻译引擎未初始化";
    case TranslateErrorKind::ModelLoad: return "模型加载失败：" + detail;
    case TranslateErrorKind::MissingFiles: return "模型目录缺少文件：" + detail;
    // The only kind that reads both fields: source "fr" with target "en" ends in "fr → en".
    case TranslateErrorKind::UnsupportedPair: return "语言对不支持：" + detail + " → " + target;
    case TranslateErrorKind::InvalidOutput: return "译文无效（" + detail + "）：翻译方向可能设置错误";
    case TranslateErrorKind::Internal: return "引擎内部错误：" + detail;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return detail;
}

}  // namespace translate
