// Process entry and shell assembly.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>

#include "app.h"
#include "application.h"
#include "base/thread.h"
#include "log.h"

namespace app {
namespace {

DispatchHandler& dispatch_slot() {
  static DispatchHandler handler;
  return handler;
}

}  // namespace

void set_dispatch_handler(DispatchHandler handler) { dispatch_slot() = std::move(handler); }

tl::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                         const std::function<void()>& body) {
  try {
    base::NamedThread("app-context", [&body] { body(); }, {}, base::ThreadOptions{.stack_bytes = stack_bytes}).join();
  } catch (const std::system_error& e) {
    return tl::unexpected(e.code().message());
  }
  return {};
}

tl::expected<app_context::AppContext, std::string> build_context_on_big_stack() {
  tl::expected<app_context::AppContext, std::string> result = tl::unexpected(std::string("not built"));
  auto started = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      result = app_context::build_app_context(app_context::AssetTable::embedded());
    } catch (const std::exception& e) {
      result = tl::unexpected(std::string(e.what()));
    }
  });
  if (!started) return tl::unexpected("unable to create thread with 8MiB stack: " + started.error());
  if (!result) return tl::unexpected("building the generated application context failed: " + result.error());
  return result;
}

tl::expected<Assembled, int> assemble(shell::Shell& shell) {
  // The services, in their fixed order. The analytics client and the
  // updater come with the commands layer; the dialog, hotkey and
  // launch-at-login services are the shell's own.
  shell.set_second_instance_handler([&shell](std::vector<std::string> args, std::string cwd) {
    on_second_instance(shell, std::move(args), std::move(cwd));
  });

  // Managed states that exist before any window does: the lifecycle flag,
  // then the application's parts (the overlay and hotkey states live in the
  // desktop, the model job slot in the models, the session in its service).
  shell.states().manage(std::make_shared<LifecycleState>());
  auto application = std::make_shared<Application>(shell);
  shell.states().manage(application);

  shell.set_ipc_handler([&shell, app = application.get()](const shell::IpcRequest& request, shell::Reply reply) {
    if (request.command != "dispatch") return false;
    if (auto& handler = dispatch_slot()) {
      handler(shell, request, std::move(reply));
    } else {
      // Answered from a router thread: no command runs on the main thread.
      app->router->dispatch(request.args, std::move(reply));
    }
    return true;
  });
  // The main window's page sends its own analytics events through the client.
  shell.add_plugin_command(std::string(telemetry::kPageEventCommand),
                           telemetry::page_event_command(*application->telemetry));
  shell.set_window_event_handler(
      [&shell](shell::Window& window, shell::WindowEvent& event) { hide_to_tray_on_close(shell, window, event); });
  shell.set_setup_hook([&shell] { setup_app(shell); });
  // Logout and `kill` end the process the way the tray's quit does.
  shell.set_terminate_handler([&shell] {
    settings::logger("app_lib::lifecycle")->info("收到系统的结束请求");
    quit_app(shell);
  });

  auto context = build_context_on_big_stack();
  if (!context) {
    std::cerr << context.error() << "\n";
    return tl::unexpected(kStartupFailureExitCode);
  }
  update::UpdaterSettings updater;
  updater.current_version = context->version;
  updater.public_key = context->plugins["updater"].value("pubkey", "");
  if (const auto& endpoints = context->plugins["updater"]["endpoints"]; endpoints.is_array() && !endpoints.empty()) {
    updater.endpoint = endpoints.front().get<std::string>();
  }
  application->updater = update::make_updater(std::move(updater));
  auto config = context->shell_config();
  // The main window opens in the saved theme's colours, as its page does
  // (the page's start-up script reads its own copy of the choice).
  const auto theme = settings::load_prefs(application->folders).theme;
  for (auto& w : config.windows) {
    if (w.background && theme != settings::Theme::System) w.background->dark = theme == settings::Theme::Dark;
  }
  std::error_code ec;
  if (auto icon = application->folders.resources / "icons" / "quillmere.png"; std::filesystem::is_regular_file(icon, ec)) {
    config.icon = icon;
  }
  return Assembled{std::move(config),
                   [&shell](shell::RunEvent& event) { on_run_event(shell, event); }};
}

void shutdown(shell::Shell& shell) {
  if (auto app = shell.states().try_get<Application>()) app->shutdown();
}

int run(shell::Shell& shell) {
  auto assembled = assemble(shell);
  if (!assembled) return assembled.error();
  auto code = shell.run(std::move(assembled->config), std::move(assembled->on_run_event));
  shutdown(shell);
  if (!code) {
    std::cerr << "building the application failed: " << code.error().text << "\n";
    return kStartupFailureExitCode;
  }
  return *code;
}

int process_main(const std::function<std::unique_ptr<shell::Shell>()>& make_shell) {
  // Before any other thread exists and before the math library reads them.
  static const std::pair<const char*, const char*> kEnv[] = {
      {"MKL_NUM_THREADS", "1"}, {"MKL_THREADING_LAYER", "SEQUENTIAL"}, {"OMP_NUM_THREADS", "1"}};
  for (const auto& [name, value] : kEnv) {
    if (::setenv(name, value, 1) != 0) {
      std::cerr << "failed to set environment variable `" << name << "` to `" << value
                << "`: " << std::strerror(errno) << "\n";
      return kStartupFailureExitCode;
    }
  }
  auto shell = make_shell();
  return run(*shell);
}

}  // namespace app
