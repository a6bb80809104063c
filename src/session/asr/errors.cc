/*
 * Puts engine errors into Chinese wording for the user, with the detail appended for each kind but
 * NotInitialized, and capabilities into one struct-like line.
 */
#include "session/asr/asr.h"

namespace asr {

std::string EngineError::text() const {
  switch (kind) {
    case EngineErrorKind::NotInitialized: return "引擎未初始化";
    case EngineErrorKind::InvalidConfig: return "配置无效：" + detail;
    case EngineErrorKind::ModelLoad: return "模型加载失败：" + detail;
    case EngineErrorKind::MissingFiles: return "模型目录缺少文件：" + detail;
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return detail;
}

std::string EngineCaps::debug() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("EngineCaps { streaming: ") + b(streaming) + ", produces_partial: " + b(produces_partial) +
         ", requires_full_utterance: " + b(requires_full_utterance) + ", supports_endpoint: " +
         b(supports_endpoint) + " }";
}

}  // namespace asr
