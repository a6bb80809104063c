// The live session as the commands drive it.
#include "application.h"

namespace app {

// TODO: the session subsystem plugs in here once it is part of the build;
// until then the session commands answer "转写组件未就绪".
std::unique_ptr<desktop::SessionService> make_session_service(shell::Shell&, Application&) { return nullptr; }

}  // namespace app
