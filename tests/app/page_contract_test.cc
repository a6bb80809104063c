// One contract between the pages and the program, checked from both ends:
// the front end's typed command and event lists (frontend/src/shared/) against
// the command table, the router's table, the events the native side emits and
// the bridge commands the assembled program answers. A command the pages send
// that the program does not install fails here, not in a user's hands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/app.h"
#include "app/app_context.h"
#include "desktop/commands/commands.h"

namespace {

namespace fs = std::filesystem;
const fs::path kShared = fs::path(QM_SOURCE_DIR) / "frontend/src/shared";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text between `opening` and the first line that is `closing` alone.
std::string block(const std::string& text, const std::string& opening, const std::string& closing) {
  auto start = text.find(opening);
  if (start == std::string::npos) return {};
  auto end = text.find("\n" + closing, start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// The keys of `CommandMap` in commands.ts.
std::set<std::string> page_commands() {
  return matches(block(read_text(kShared / "commands.ts"), "export interface CommandMap {", "}"),
                 std::regex(R"re(\n  ([a-z_]+): \{)re"));
}

// The values of `EventNames` in events.ts.
std::set<std::string> page_events() {
  return matches(block(read_text(kShared / "events.ts"), "export const EventNames = {", "} as const;"),
                 std::regex(R"re(: "([a-z]+://[a-z]+)")re"));
}

// Every "plugin:…" command the shared module sends (the only code that
// touches the bridge).
std::set<std::string> page_plugin_commands() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(kShared)) {
    auto name = e.path().filename().string();
    if (e.path().extension() != ".ts" || name.find(".test.") != std::string::npos) continue;
    out.merge(matches(read_text(e.path()), std::regex(R"re(invokeRaw\(\s*"(plugin:[a-z_]+\|[a-z_]+)")re")));
  }
  return out;
}

// The event names the native side emits: every emit("family://name" in src/.
std::set<std::string> native_events() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(QM_SOURCE_DIR) / "src")) {
    if (e.path().extension() != ".cc") continue;
    out.merge(matches(read_text(e.path()), std::regex(R"re(emit\(\s*"([a-z]+://[a-z]+)")re")));
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (const auto& x : a) {
    if (!b.count(x)) out.insert(x);
  }
  return out;
}

TEST(PageContract, TheListsAreRead) {
  // A changed file layout must not make the checks below pass on empty lists.
  EXPECT_GE(page_commands().size(), 40u);
  EXPECT_EQ(page_events().size(), 8u);
  EXPECT_TRUE(page_plugin_commands().count("plugin:aptabase|track_event"));
  EXPECT_TRUE(native_events().count("transcript://segments"));
}

TEST(PageContract, EveryCommandThePagesSendIsInstalledAndNoneIsMissingFromThePages) {
  std::set<std::string> table, router_own;
  for (auto n : desktop::command_table_names()) table.emplace(n);
  for (const auto& row : desktop::command_table()) {
    if (row.where == desktop::Where::Update) {
      router_own.emplace(row.name);
    } else if (row.where != desktop::Where::Inline) {
      EXPECT_TRUE(table.count(std::string(row.name))) << "the router sends " << row.name << " to a worker, but no handler has it";
    }
  }
  std::set<std::string> native = table;
  native.insert(router_own.begin(), router_own.end());

  auto pages = page_commands();
  EXPECT_EQ(listed(minus(pages, native)), "") << "commands the pages send that the program does not install";
  // The pages never call the overlay's debug status; every other command is theirs.
  EXPECT_EQ(listed(minus(native, pages)), "overlay_debug") << "commands no page can send";
}

TEST(PageContract, EveryEventThePagesListenToIsEmittedAndMayBeListenedTo) {
  auto pages = page_events();
  auto native = native_events();
  EXPECT_EQ(listed(minus(pages, native)), "") << "events the pages wait for that nothing emits";
  EXPECT_EQ(listed(minus(native, pages)), "") << "events the program emits that the pages do not know";

  auto context = app_context::build_app_context(app_context::AssetTable::embedded());
  ASSERT_TRUE(context) << context.error();
  auto permissions = context->shell_config().permissions;
  for (const auto& event : pages) {
    for (const char* window : {"main", "overlay"}) {
      EXPECT_TRUE(permissions.may_listen(window, event)) << window << " may not listen to " << event;
    }
  }
}

// The plugin commands are called on the assembled program (headless shell)
// from a window that is granted them: none may be missing.
TEST(PageContract, EveryBridgeCommandThePagesSendIsAnsweredByTheProgram) {
  auto shell = shell::make_headless_shell();
  auto assembled = app::assemble(*shell);
  ASSERT_TRUE(assembled);
  auto permissions = assembled->config.permissions;
  ASSERT_TRUE(shell->start(std::move(assembled->config), std::move(assembled->on_run_event)));
  shell->pump();

  const std::map<std::string, nlohmann::json> harmless_args = {
      {"plugin:aptabase|track_event", {{"name", "contract_check"}}},
      {"plugin:event|listen", {{"event", "transcript://state"}}},
      {"plugin:window|start_resize_dragging", {{"value", "East"}}},
  };
  for (const auto& command : page_plugin_commands()) {
    SCOPED_TRACE(command);
    std::optional<std::string> window;
    for (const char* w : {"main", "overlay"}) {
      if (!permissions.grants(command, w).empty()) window = w;
    }
    ASSERT_TRUE(window) << command << " is granted to no window";
    auto args = harmless_args.count(command) ? harmless_args.at(command) : nlohmann::json::object();
    auto answer = shell->call(*window, command, args);
    EXPECT_TRUE(answer) << answer.error().dump();
  }
  app::shutdown(*shell);
}

}  // namespace
