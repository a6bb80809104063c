// Placeholder until the real updater lands: every update command answers
// "更新组件未就绪：…" with this text. Delete this file with that change.
#include "updater.h"

namespace update {

tl::expected<std::unique_ptr<Updater>, std::string> make_updater(UpdaterSettings) {
  return tl::unexpected(std::string("updater not built into this program"));
}

}  // namespace update
