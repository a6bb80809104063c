// The session's host from the settings layer.

#include "session/core/session.h"

namespace session {

SessionHost settings_session_host(const os::KnownFolders& folders, std::shared_ptr<audio::AudioEndpoints> endpoints) {
  SessionHost h;
  h.load_prefs = [folders] { return settings::load_prefs(folders); };
  h.capture = make_marlune_capture(std::move(endpoints));
  return h;
}

}  // namespace session
