// The update commands around the updater: one install at a time, the
// in-progress flag cleared on every way out, progress events, and the whole
// road with the real updater against the local update source.

#include <thread>

#include <gtest/gtest.h>

#include "../desktop_fixture.h"
#include "update_fixture.h"
#include "desktop/update/updater.h"

namespace update {
namespace {

using namespace update::testing;
using json = nlohmann::json;

// An updater whose answers the test scripts.
class ScriptedUpdater final : public Updater {
 public:
  // Both answers are replaceable functions, so a test can change them between calls while the
  // command keeps using the same updater object. The default is a good offer of 0.3.0.
  std::function<tl::expected<std::optional<UpdateOffer>, std::string>()> on_check = [] {
    return std::optional<UpdateOffer>(UpdateOffer{"0.3.0", "notes", "https://127.0.0.1/p", "sig"});
  };
  // Succeeds without calling the chunk callback, so an install with this default gives no download
  // progress.
  std::function<tl::expected<void, std::string>(const ChunkCallback&)> on_install = [](const ChunkCallback&) {
    return tl::expected<void, std::string>{};
  };
  tl::expected<std::optional<UpdateOffer>, std::string> check() override { return on_check(); }
  // The offer is dropped; a scripted install sees the callback alone.
  tl::expected<void, std::string> download_and_install(const UpdateOffer&, const ChunkCallback& cb) override {
    return on_install(cb);
  }
  fs::path restart_program() const override { return "/opt/quillmere/current/bin/quillmere"; }
};

// A desktop wired to a headless shell and recording telemetry. The services hold plain pointers to
// `shell` and `telemetry`, so both are declared before `desktop`: members are destroyed in reverse
// order, and the desktop goes first.
struct Commands {
  qm_test::TempFolder root{"qm-update-commands"};
  std::unique_ptr<shell::HeadlessShell> shell = shell::make_headless_shell();
  qm_test::RecordingTelemetry telemetry;
  std::function<tl::expected<Updater*, std::string>()> updater;
  std::unique_ptr<desktop::Desktop> desktop;

  // Takes a function that obtains the updater, not the updater itself. The tests pass lambdas that
  // capture by reference, so what they return can change after the desktop is built.
  explicit Commands(std::function<tl::expected<Updater*, std::string>()> get) {
    desktop::Services s;
    s.shell = shell.get();
    s.folders = qm_test::temp_known_folders(root.path());
    s.telemetry = &telemetry;
    s.updater = std::move(get);
    desktop = std::make_unique<desktop::Desktop>(std::move(s));
  }
  // Picks the progress payloads out of what the shell has recorded, in order. The record is not
  // cleared between installs, so counts add up over the life of one Commands object.
  std::vector<nlohmann::ordered_json> progress() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& [name, payload] : shell->emitted()) {
      if (name == "update://progress") out.push_back(payload);
    }
    return out;
  }
};

// Success becomes "ok", so one string comparison covers both outcomes and a mismatch prints the
// real error.
std::string error_text(const desktop::CommandResult& r) { return r ? "ok" : desktop::fmt_command_error(r.error()); }

TEST(UpdateCommands, EveryWayOutClearsTheInProgressFlag) {
  ScriptedUpdater scripted;
  bool obtainable = true;
  Commands c([&]() -> tl::expected<Updater*, std::string> {
    if (!obtainable) return tl::unexpected(std::string("未配置更新公钥"));
    return &scripted;
  });
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
  };
  // Each expected answer is the command's own prefix followed by the updater's text, such as
  // "安装更新失败：" before the folder error. The last case differs: an exception passes through the
  // command to its caller instead of becoming an error result.
  const Case cases[] = {
      {"no updater", [&] { obtainable = false; }, "更新组件未就绪：未配置更新公钥"},
      {"check fails",
       [&] { scripted.on_check = [] { return tl::unexpected(std::string("读取更新清单失败：x")); }; },
       "检查更新失败：读取更新清单失败：x"},
      {"nothing newer", [&] { scripted.on_check = [] { return std::optional<UpdateOffer>(); }; }, "已是最新版本，无需更新"},
      {"install fails",
       [&] {
         scripted.on_install = [](const ChunkCallback&) {
           return tl::unexpected(std::string("无法写入安装目录 /opt：Read-only file system"));
         };
       },
       "安装更新失败：无法写入安装目录 /opt：Read-only file system"},
      {"install throws",
       [&] {
         scripted.on_install = [](const ChunkCallback&) -> tl::expected<void, std::string> {
           throw std::runtime_error("boom");
         };
       },
       "threw"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Puts the default answers back before each case. Without this the failing check of the second
    // case would remain, and the two install cases would never reach `on_install`.
    ScriptedUpdater fresh;
    scripted.on_check = fresh.on_check;
    scripted.on_install = fresh.on_install;
    obtainable = true;
    k.arrange();
    std::string answer;
    try {
      answer = error_text(desktop::update_install(*c.desktop));
    } catch (const std::exception&) {
      answer = "threw";
    }
    EXPECT_EQ(answer, k.answer);
    // The flag is read without naming a desktop, so it is shared by the whole process. Left set by
    // one case, it would turn the answer of the next into the busy message.
    EXPECT_FALSE(desktop::update_in_progress());
  }
  // And an install can start again right away.
  ScriptedUpdater fresh;
  scripted.on_check = fresh.on_check;
  scripted.on_install = fresh.on_install;
  auto ok = desktop::update_install(*c.desktop);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(*ok, (json{{"version", "0.3.0"}}));
}

TEST(UpdateCommands, ASecondInstallWhileOneRunsIsRefusedAndChecksGoOn) {
  ScriptedUpdater scripted;
  // `entered` tells the test that the first install is inside the updater, and `release` holds it
  // there. Both stay open afterwards, which lets the last install of this test run straight
  // through the same function.
  qm_test::Latch entered, release;
  scripted.on_install = [&](const ChunkCallback&) {
    entered.open();
    release.wait();
    return tl::expected<void, std::string>{};
  };
  Commands c([&]() -> tl::expected<Updater*, std::string> { return &scripted; });
  desktop::CommandResult first;
  // `first` is written on the installer thread and read only after the join, so it needs no lock.
  std::thread installer([&] { first = desktop::update_install(*c.desktop); });
  // Without this wait the install on the main thread could get in first, and then block on
  // `release` with nobody left to open it.
  entered.wait();
  EXPECT_EQ(error_text(desktop::update_install(*c.desktop)), "正在更新，请稍候");
  EXPECT_TRUE(desktop::update_in_progress());
  // A check is answered while the install is still held, so the in-progress flag guards installs
  // alone.
  auto check = desktop::update_check(*c.desktop);
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["available"], true);
  release.open();
  installer.join();
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_FALSE(desktop::update_in_progress());
  EXPECT_TRUE(desktop::update_install(*c.desktop));
}

TEST(UpdateCommands, QuickDownloadsReportOnlyTheirCompletingChunk) {
  ScriptedUpdater scripted;
  // Captured by reference, so the reset further down changes what the second install announces.
  std::optional<std::uint64_t> total = 300;
  scripted.on_install = [&](const ChunkCallback& cb) {
    // The running sums are 100, 200 and 300. The first two come too quickly to be reported; the
    // third equals the total and is sent regardless.
    for (int i = 0; i < 3; ++i) cb(100, total);
    return tl::expected<void, std::string>{};
  };
  Commands c([&]() -> tl::expected<Updater*, std::string> { return &scripted; });
  ASSERT_TRUE(desktop::update_install(*c.desktop));
  ASSERT_EQ(c.progress().size(), 1u);
  EXPECT_EQ(c.progress()[0].dump(), R"({"downloaded":300,"total":300})");

  total.reset();  // no announced length: no final event either
  ASSERT_TRUE(desktop::update_install(*c.desktop));
  // Still one: that is the event of the first install, as the record keeps growing.
  EXPECT_EQ(c.progress().size(), 1u);
}

TEST(UpdateCommands, CheckAndInstallWithTheRealUpdater) {
  qm_test::TempFolder folder("qm-update-e2e");
  const fs::path root = folder / "opt-quillmere";
  make_running_install(root);
  TestKey key;
  UpdateServer server;
  const std::string pkg = package_of("0.3.0");
  // The default signing options name "quillmere-0.3.0.tar.gz" in the trusted comment, which agrees
  // with the version offered.
  server.offer("0.3.0", pkg, key.sign(pkg));
  // The updater goes by `current_version`, so QM_PROJECT_VERSION has to be below 0.3.0 for this
  // offer to count as newer, whatever version the fake install folder carries.
  auto made = make_updater({.endpoint = server.url("/latest.json"),
                            .public_key = key.public_key(),
                            .current_version = QM_PROJECT_VERSION,
                            .install_root = root,
                            .test_ca_file = server.ca_file()});
  ASSERT_TRUE(made) << made.error();
  // The updater stays owned by `made`, which is declared before `c` and so outlives the desktop
  // that borrows it.
  Commands c([&]() -> tl::expected<Updater*, std::string> { return made->get(); });

  auto check = desktop::update_check(*c.desktop);
  ASSERT_TRUE(check) << error_text(check);
  // Compared as text and not as JSON values, so the order of the keys is tested too.
  EXPECT_EQ(check->dump(), R"({"currentVersion":")" QM_PROJECT_VERSION R"(","available":true,"version":"0.3.0",)"
                           R"("notes":"修复若干问题"})");

  auto installed = desktop::update_install(*c.desktop);
  ASSERT_TRUE(installed) << error_text(installed);
  EXPECT_EQ(*installed, (json{{"version", "0.3.0"}}));
  auto events = c.progress();
  ASSERT_FALSE(events.empty());
  // The text the pages receive, keys in the record's order.
  EXPECT_EQ(events.back().dump(),
            R"({"downloaded":)" + std::to_string(pkg.size()) + R"(,"total":)" + std::to_string(pkg.size()) + "}");
  EXPECT_EQ(fs::read_symlink(root / "current"), "quillmere-0.3.0");

  // An http package address is refused and leaves the disk as it was.
  server.offer("0.3.1", pkg, key.sign(pkg), "http://127.0.0.1:1/pkg.tar.gz");
  // Taken after the first install, so the baseline already holds 0.3.0. It covers the whole
  // temporary folder, which also catches anything written beside the install root.
  const auto before = snapshot(folder.path());
  auto refused = desktop::update_install(*c.desktop);
  // The signature names the 0.3.0 file while 0.3.1 is offered, yet the address error is the one
  // expected: the address is judged before the signed file name.
  EXPECT_EQ(error_text(refused), "安装更新失败：更新包地址必须使用 HTTPS：http://127.0.0.1:1/pkg.tar.gz");
  EXPECT_EQ(snapshot(folder.path()), before);
  EXPECT_FALSE(desktop::update_in_progress());
}

}  // namespace
}  // namespace update
