/*
 * Runs model download, install, removal, clean-up, listing and selection against real files in a
 * temporary folder, with a local HTTPS server standing in for the download host. The fixture
 * builds a small tar.bz2, catalog() writes its URL, digest and size into the high-accuracy entry,
 * and make() builds a Models whose host callbacks read and write fixture fields. A job runs on its
 * own thread and reports through emit into rec_, so a test starts it, calls
 * wait_for_install_thread(), then checks the events and the folders. Order matters in the setup:
 * catalog() hashes archive_ at the time of the call, and make() copies clock_.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "test_support.h"

namespace models {
namespace {

using testing::Gate;
using testing::HttpsServer;
using testing::Reply;
using testing::TarEntry;

const std::string kRoot = "sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20";

// Holds more than an install keeps: both precisions of encoder and decoder, a readme and a sample
// wav. Of the nine files, five are expected in the installed folder, so a plain copy of the whole
// archive would fail the first test. Everything sits under kRoot, which must not appear in the
// installed paths.
std::vector<TarEntry> tiny_model() {
  using T = TarEntry::Type;
  return {{kRoot, T::Dir},
          {kRoot + "/encoder-epoch-99-avg-1.int8.onnx", T::File, std::string(200000, 'e')},
          {kRoot + "/encoder-epoch-99-avg-1.onnx", T::File, "fp32 encoder"},
          {kRoot + "/decoder-epoch-99-avg-1.onnx", T::File, "decoder"},
          {kRoot + "/decoder-epoch-99-avg-1.int8.onnx", T::File, "int8 decoder"},
          {kRoot + "/joiner-epoch-99-avg-1.int8.onnx", T::File, "joiner"},
          {kRoot + "/tokens.txt", T::File, "<blk> 0\n"},
          {kRoot + "/bpe.model", T::File, "bpe"},
          {kRoot + "/README.md", T::File, "readme"},
          {kRoot + "/test_wavs/0.wav", T::File, "wav"}};
}

// Filled from the install thread and read by the test thread. The mutex guards the two lists but
// not on_event, so a test sets on_event before it starts a job.
struct Recorder {
  std::mutex m;
  std::vector<nlohmann::ordered_json> events;
  std::vector<nlohmann::ordered_json> tracked;
  std::function<void(const nlohmann::ordered_json&)> on_event;

  // Returns a copy, so the caller can walk the events without holding the lock.
  std::vector<nlohmann::ordered_json> snapshot() {
    std::lock_guard lock(m);
    return events;
  }
};

class InstallTest : public ::testing::Test {
 protected:
  // The server is built before the constructor body fills archive_. That works because route()
  // reads archive_ when a request comes in, and no request is made until a test starts a download.
  InstallTest() : server_([this](const std::string& path) { return route(path); }) {
    archive_ = testing::make_tar(tiny_model(), ArchiveFormat::TarBz2);
    data_ = dir_.path() / "data";
    resources_ = dir_.path() / "resources";
  }

  // The gate opens first so that a "/stall" handler still blocked in gate_.wait() can return.
  // Models goes next, while the server, recorder and other fields its callbacks use through the
  // captured this are still alive.
  ~InstallTest() override {
    gate_.open();
    models_.reset();
  }

  // Unknown paths answer 404, which is how a test gets an HTTP error: it just names a path not
  // listed here.
  Reply route(const std::string& path) {
    Reply r;
    if (path == "/asr.tar.bz2") {
      r.body = archive_;
    } else if (path == "/stall") {
      // Announces the full length but sends half of the archive and then blocks on the gate, so
      // the client keeps waiting for bytes and the job stays in its download phase until it is
      // cancelled.
      r.headers.push_back({"Content-Length", std::to_string(archive_.size())});
      r.stream = [this](const auto& write) {
        write(archive_.substr(0, archive_.size() / 2));
        return gate_.wait();
      };
    } else {
      r.status = 404;
    }
    return r;
  }

  // Parses the built-in catalog afresh on each call, so edits stay inside one test. The digest and
  // size come from archive_ as it is now; a test that wants another archive must replace it before
  // calling this, or the download fails on its digest. Passing sha puts that digest in the entry
  // instead.
  std::shared_ptr<Catalog> catalog(const std::string& path, std::string sha = {}) {
    auto c = std::make_shared<Catalog>(*parse_catalog_json(builtin_catalog_text()));
    // The tests rely on position: models[1] is the entry with id asr-high-accuracy, installed in
    // the folder asr-high.
    auto& high = c->models[1];
    high.downloadable = true;
    high.archive->url = server_.url(path);
    high.archive->sha256 = sha.empty() ? testing::sha256_hex(archive_) : sha;
    high.archive->size_bytes = archive_.size();
    return c;
  }

  // The callbacks read tiers_, session_running_ and env_dir_ when they are called, so a test may
  // change these after make(). clock_ is copied here, and free_space_ must already be set here for
  // its override to be installed. A second call destroys the previous Models, which leaves
  // references from the first call dangling.
  Models& make(std::shared_ptr<Catalog> cat, bool startup_cleanup = false) {
    ModelHost host;
    host.data_dir = data_;
    host.resources_dir = resources_;
    // Answers for the model folder variable alone, and only while env_dir_ is set. Other names
    // come back as unset, so the environment of the machine running the tests does not leak in.
    host.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == kModelDirEnv && env_dir_) return env_dir_->string();
      return std::nullopt;
    };
    host.load_tiers = [this] { return tiers_; };
    host.save_asr_tier = [this](AsrModelTier t) -> tl::expected<void, std::string> {
      tiers_.asr = t;
      return {};
    };
    host.save_mt_tier = [this](MtModelTier t) -> tl::expected<void, std::string> {
      tiers_.mt = t;
      return {};
    };
    host.is_session_running = [this] { return session_running_; };
    host.emit = [this](std::string_view, const nlohmann::ordered_json& p) {
      {
        // The lock ends before on_event runs. The mutex is not recursive, so a handler that called
        // snapshot() under it would deadlock. The event is already recorded when the handler sees
        // it.
        std::lock_guard lock(rec_.m);
        rec_.events.push_back(p);
      }
      if (rec_.on_event) rec_.on_event(p);
    };
    host.track = [this](std::string_view name, const nlohmann::ordered_json& props) {
      EXPECT_EQ(name, "model_download");
      std::lock_guard lock(rec_.m);
      rec_.tracked.push_back(props);
    };
    // Without a value the host keeps its default free-space query. With one, the same number is
    // reported for whichever path is asked about.
    if (free_space_) host.free_space = [this](const fs::path&) -> tl::expected<std::uint64_t, std::error_code> {
      return *free_space_;
    };
    host.download.test_ca_file = server_.ca_file();
    host.clock = clock_;
    host.startup_cleanup = startup_cleanup;
    host.catalog = std::move(cat);
    models_ = std::make_unique<Models>(std::move(host));
    return *models_;
  }

  fs::path user_models() const { return data_ / "models"; }

  // A folder that was never created counts as empty, since a job may end before it needs one of
  // them.
  bool temp_dirs_empty() const {
    for (const char* d : {".downloads", ".staging", ".trash"}) {
      auto p = user_models() / d;
      if (fs::exists(p) && !fs::is_empty(p)) return false;
    }
    return true;
  }

  // One file per required role in the precision the catalog asks for: int8 encoder and joiner,
  // plain decoder, and the tokens. One byte of content is enough for the folder to be listed as
  // complete.
  void install_complete_model(const fs::path& dir) {
    for (const char* f : {"encoder-x.int8.onnx", "decoder-x.onnx", "joiner-x.int8.onnx", "tokens.txt"}) {
      testing::write_file(dir / f, "x");
    }
  }

  qm_test::TempFolder dir_;
  fs::path data_;
  fs::path resources_;
  std::optional<fs::path> env_dir_;
  std::optional<std::uint64_t> free_space_;
  Clock clock_;  // default: the real clock
  SavedTiers tiers_;
  bool session_running_ = false;
  std::string archive_;
  Gate gate_;
  Recorder rec_;
  // Declared after archive_ and gate_, which its handler uses, so it is destroyed before them.
  HttpsServer server_;
  // Last on purpose: members are destroyed in reverse order, so Models would go before everything
  // its callbacks touch even without the explicit reset.
  std::unique_ptr<Models> models_;
};

TEST_F(InstallTest, DownloadsVerifiesExtractsAndInstalls) {
  auto& m = make(catalog("/asr.tar.bz2"));
  bool slot_empty_at_end = false;
  rec_.on_event = [&](const nlohmann::ordered_json& p) {
    // Checks from inside the "done" event that the job slot is already free, so a listener that
    // reacts to "done" by starting another job is not refused.
    if (p["phase"] == "done") slot_empty_at_end = !m.state().has_job();
  };
  auto job = m.start_download("asr-high-accuracy");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->size(), 36u);
  m.wait_for_install_thread();

  auto events = rec_.snapshot();
  ASSERT_GE(events.size(), 5u);
  std::vector<std::string> phases;
  for (const auto& e : events) {
    EXPECT_EQ(e["jobId"], *job);
    EXPECT_EQ(e["modelId"], "asr-high-accuracy");
    // Progress can be reported several times in one phase, so equal neighbours are folded into one
    // before the order is compared.
    if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"downloading", "verifying", "extracting", "validating", "done"}));
  // The four phases after the download send one event each, so the fifth event from the end is the
  // last "downloading" one. With 8 events that is index 3, followed by verifying, extracting,
  // validating and done at 4 to 7.
  const auto& last_download = events[events.size() - 5];
  EXPECT_EQ(last_download["downloadedBytes"], archive_.size());
  EXPECT_EQ(last_download["totalBytes"], archive_.size());
  EXPECT_EQ(last_download["percent"], 100.0);
  EXPECT_EQ(events.back()["downloadedBytes"], archive_.size());  // kept after the download
  EXPECT_TRUE(events.back()["error"].is_null());
  EXPECT_TRUE(slot_empty_at_end);

  const auto target = user_models() / "asr-high";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(target)) files.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"bpe.model", "decoder-epoch-99-avg-1.onnx",
                                             "encoder-epoch-99-avg-1.int8.onnx", "joiner-epoch-99-avg-1.int8.onnx",
                                             "tokens.txt"}));
  EXPECT_TRUE(temp_dirs_empty());
  ASSERT_EQ(rec_.tracked.size(), 1u);
  // Compares the dumped text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(rec_.tracked[0].dump(),
            R"({"model":"asr-high-accuracy","kind":"asr","tier":"high-accuracy","result":"ok","duration_bucket":"<10s"})");

  // Installed and complete now: a second download is refused, and the list shows it.
  auto again = m.start_download("asr-high-accuracy");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "模型 asr-high-accuracy 已安装，如需修复请先删除");
  auto list = m.build_models_list();
  EXPECT_TRUE(list.asr[1].installed);
  EXPECT_TRUE(list.asr[1].complete);
  EXPECT_EQ(list.asr[1].via, "user-data");
  EXPECT_FALSE(list.job);
}

TEST_F(InstallTest, ReplacesAnIncompleteFolderOfTheSameName) {
  auto& m = make(catalog("/asr.tar.bz2"));
  testing::write_file(user_models() / "asr-high" / "tokens.txt", "old");
  testing::write_file(user_models() / "asr-high" / "stale.bin", "old");
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["phase"], "done");
  EXPECT_FALSE(fs::exists(user_models() / "asr-high" / "stale.bin"));
  EXPECT_EQ(testing::read_file(user_models() / "asr-high" / "tokens.txt"), "<blk> 0\n");
  EXPECT_TRUE(temp_dirs_empty());
}

TEST_F(InstallTest, WrongDigestFailsAndInstallsNothing) {
  // Has the 64 characters of a SHA-256 in hex, so start_download accepts it and the job fails at
  // the comparison, after the whole archive has arrived.
  const std::string wrong(64, 'c');
  auto& m = make(catalog("/asr.tar.bz2", wrong));
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  m.wait_for_install_thread();
  auto last = rec_.snapshot().back();
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["error"], "校验失败：期望 " + wrong + "，实际 " + testing::sha256_hex(archive_));
  EXPECT_FALSE(fs::exists(user_models() / "asr-high"));
  EXPECT_TRUE(temp_dirs_empty());
  EXPECT_EQ(rec_.tracked.at(0)["result"], "failed");
}

TEST_F(InstallTest, HttpErrorFailsWithItsStatus) {
  auto& m = make(catalog("/gone"));
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["error"], "下载失败：HTTP 404");
  EXPECT_TRUE(temp_dirs_empty());
}

TEST_F(InstallTest, CancelDuringDownloadLeavesNothingBehind) {
  // A clock that moves 200 ms per reading: the first bytes of the stalled body are reported.
  clock_ = std::make_shared<testing::SteppingClock>(std::chrono::milliseconds(200));
  auto& m = make(catalog("/stall"));
  std::string job;
  // The cancel comes from inside the event callback, so cancel_download must not wait for a lock
  // held while emitting. The id is taken from the event because this can run before start_download
  // has returned and job is set.
  rec_.on_event = [&](const nlohmann::ordered_json& p) {
    if (p["phase"] == "downloading" && p["downloadedBytes"].get<std::uint64_t>() > 0) {
      EXPECT_TRUE(m.cancel_download(p["jobId"].get<std::string>()));
    }
  };
  auto started = m.start_download("asr-high-accuracy");
  ASSERT_TRUE(started);
  job = *started;
  // The gate is still shut here, so the wait can end only if the cancel breaks off a transfer
  // whose remaining bytes are not coming.
  m.wait_for_install_thread();
  auto last = rec_.snapshot().back();
  EXPECT_EQ(last["phase"], "cancelled");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_TRUE(temp_dirs_empty());
  EXPECT_FALSE(fs::exists(user_models() / "asr-high"));
  EXPECT_EQ(rec_.tracked.at(0)["result"], "cancelled");
  EXPECT_FALSE(m.cancel_download(job));
}

TEST_F(InstallTest, OneJobAtATime) {
  // The stalled body keeps the first job alive for as long as the test needs it, so the second
  // start is sure to meet a taken slot.
  auto& m = make(catalog("/stall"));
  auto first = m.start_download("asr-high-accuracy");
  ASSERT_TRUE(first);
  auto second = m.start_download("asr-high-accuracy");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "已有模型下载任务进行中");
  // A removal of any downloadable model waits for the job to end.
  tiers_.asr = AsrModelTier::Builtin;
  // With the built-in tier selected, the refusal cannot come from the rule about the selected
  // model; it has to come from the running job.
  EXPECT_EQ(m.remove_model("asr-high-accuracy").error().kind, ModelErrorKind::JobRunning);
  EXPECT_TRUE(m.cancel_download(*first));
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["phase"], "cancelled");
}

TEST_F(InstallTest, RefusalsBeforeAnyWork) {
  auto& m = make(catalog("/asr.tar.bz2"));
  EXPECT_EQ(m.start_download("nope").error().message(), "未知模型：nope");
  EXPECT_EQ(m.start_download("mt-big").error().message(), "模型 mt-big 暂不提供下载");
  EXPECT_EQ(m.start_download("asr-builtin").error().kind, ModelErrorKind::NotDownloadable);

  auto c = catalog("/asr.tar.bz2");
  // Changed on the returned entry, after catalog() has put a digest there, and before make() hands
  // the catalog over.
  c->models[1].archive->sha256 = "";
  auto& unconfigured = make(c);
  EXPECT_EQ(unconfigured.start_download("asr-high-accuracy").error().message(),
            "asr-high-accuracy 的下载校验信息尚未配置");
  // A refused start must not leave the slot taken, or later downloads would be turned away.
  EXPECT_FALSE(unconfigured.state().has_job());
}

// A complete copy under the override folder is enough to refuse the download. Once that copy is
// incomplete the job runs, and its result goes to the user models folder, not back into the
// override.
TEST_F(InstallTest, AlreadyInstalledUnderAnyRoot) {
  env_dir_ = dir_.path() / "override";
  install_complete_model(*env_dir_ / "asr-high");
  auto& m = make(catalog("/asr.tar.bz2"));
  EXPECT_EQ(m.start_download("asr-high-accuracy").error().kind, ModelErrorKind::AlreadyInstalled);
  fs::remove(*env_dir_ / "asr-high" / "tokens.txt");
  auto job = m.start_download("asr-high-accuracy");  // one file missing: the download goes ahead
  ASSERT_TRUE(job);
  m.wait_for_install_thread();
  EXPECT_TRUE(fs::exists(user_models() / "asr-high" / "tokens.txt"));
}

TEST_F(InstallTest, TooLittleFreeSpace) {
  // One byte short of 1 MiB (1048576), so the whole-number division in the message gives 0 MB.
  free_space_ = 1048575;
  auto& m = make(catalog("/asr.tar.bz2"));
  // The start itself succeeds: space is checked by the job, and the shortage arrives as a failed
  // event.
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  m.wait_for_install_thread();
  const auto& high = m.catalog().models[1];
  // The need is the archive plus the unpacked size plus a margin of 64 MiB (67108864 bytes),
  // because the archive and the extracted files are on disk together.
  const std::uint64_t needed = high.archive->size_bytes + high.sizes.installed_bytes + 67108864;
  EXPECT_EQ(rec_.snapshot().back()["error"],
            "磁盘空间不足：需要约 " + std::to_string(needed / 1048576) + " MB，可用约 0 MB");
  // The space check comes before the network, so not even one request may reach the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(InstallTest, MissingFilesAfterExtractionAreIncomplete) {
  // Replaced before catalog() is called, so the digest and size match and the job gets past
  // verification. The archive holds just the tokens, which leaves the three model roles to be
  // named in the error.
  archive_ = testing::make_tar({{kRoot + "/tokens.txt", TarEntry::Type::File, "t"}}, ArchiveFormat::TarBz2);
  auto& m = make(catalog("/asr.tar.bz2"));
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["error"],
            "模型文件不完整：encoder*.onnx（int8）, decoder*.onnx（fp32）, joiner*.onnx（int8）");
  EXPECT_TRUE(temp_dirs_empty());
}

TEST_F(InstallTest, InstallWaitsForTheStartupCleanup) {
  // With start-up clean-up on, a job holds until the clean-up has run. Otherwise the clean-up
  // could delete the staging files of a job that has just begun.
  auto& m = make(catalog("/asr.tar.bz2"), /*startup_cleanup=*/true);
  testing::write_file(user_models() / ".staging" / "old-job" / "payload" / "x", "left over");
  auto job = m.start_download("asr-high-accuracy");
  ASSERT_TRUE(job);
  // Held at the gate: cancelling now ends the job before any request is made.
  EXPECT_TRUE(m.cancel_download(*job));
  // No clean-up has run yet, so this returns only because the cancel wakes the held job.
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["phase"], "cancelled");
  EXPECT_TRUE(server_.requests().empty());

  // Started before the clean-up thread: the job goes on once the clean-up has run.
  ASSERT_TRUE(m.start_download("asr-high-accuracy"));
  ASSERT_TRUE(m.start_cleanup_thread());
  m.wait_for_install_thread();
  EXPECT_EQ(rec_.snapshot().back()["phase"], "done");
  EXPECT_FALSE(fs::exists(user_models() / ".staging" / "old-job"));
  EXPECT_TRUE(fs::exists(user_models() / "asr-high" / "tokens.txt"));
}

// A replaced folder is parked in .trash as "<name>-old", with a "<name>-old.target" file beside it
// that names where it belongs. If that folder is missing, the parked copy is the last one and is
// moved back. A copy without a marker has no known home and is deleted.
TEST_F(InstallTest, CleanupRestoresAParkedCopyWhoseFolderIsMissing) {
  auto& m = make(catalog("/asr.tar.bz2"));
  const auto trash = user_models() / ".trash";
  testing::write_file(trash / "job-a-old" / "tokens.txt", "parked");
  testing::write_file(trash / "job-a-old.target", "asr-high");
  testing::write_file(trash / "job-b-old" / "x", "garbage without a marker");
  testing::write_file(user_models() / ".downloads" / "job-b.part", "part");
  m.cleanup_model_temp_dirs();
  EXPECT_EQ(testing::read_file(user_models() / "asr-high" / "tokens.txt"), "parked");
  EXPECT_FALSE(fs::exists(trash));
  EXPECT_FALSE(fs::exists(user_models() / ".downloads"));
}

// When the target folder exists, it wins, and the parked copy stays in the trash instead of
// overwriting it. The marker text is checked against the known model folders, so the path in
// job-c-old.target is not followed and that copy is dropped.
TEST_F(InstallTest, CleanupKeepsAParkedCopyWhenItsFolderExists) {
  auto& m = make(catalog("/asr.tar.bz2"));
  const auto trash = user_models() / ".trash";
  testing::write_file(trash / "job-a-old" / "tokens.txt", "parked");
  testing::write_file(trash / "job-a-old.target", "asr-high");
  testing::write_file(trash / "job-c-old" / "tokens.txt", "marker names no model folder");
  testing::write_file(trash / "job-c-old.target", "../../etc");
  testing::write_file(user_models() / "asr-high" / "tokens.txt", "current");
  m.cleanup_model_temp_dirs();
  EXPECT_EQ(testing::read_file(user_models() / "asr-high" / "tokens.txt"), "current");
  EXPECT_EQ(testing::read_file(trash / "job-a-old" / "tokens.txt"), "parked");
  EXPECT_FALSE(fs::exists(trash / "job-c-old"));
}

TEST_F(InstallTest, CleanupWithoutDataFolderDoesNothing) {
  // Built by hand because make() sets a data folder in each case, and this test needs a host
  // without one.
  ModelHost host;
  host.startup_cleanup = false;
  Models m(std::move(host));
  m.cleanup_model_temp_dirs();
  EXPECT_FALSE(m.user_models_dir());
  EXPECT_EQ(m.ensure_user_models_dir().error(), "无法解析应用数据目录，不能保存下载的模型");
}

TEST_F(InstallTest, RemovalRules) {
  auto& m = make(catalog("/asr.tar.bz2"));
  EXPECT_EQ(m.remove_model("x").error().message(), "未知模型：x");
  EXPECT_EQ(m.remove_model("asr-builtin").error().message(), "内置模型随应用分发，不能删除");
  tiers_.asr = AsrModelTier::HighAccuracy;
  // The model is not installed at this point and is still refused, so the selection rule is
  // applied before the folder is looked at. The running session below is checked the same way.
  EXPECT_EQ(m.remove_model("asr-high-accuracy").error().message(), "该模型当前被选中，请先切换到其他模型再删除");
  tiers_.asr = AsrModelTier::Builtin;
  session_running_ = true;
  EXPECT_EQ(m.remove_model("asr-high-accuracy").error().message(), "正在转写，请先停止再删除模型");
  session_running_ = false;
  // Removing what is not there reports success, so repeating a removal does no harm.
  EXPECT_TRUE(m.remove_model("asr-high-accuracy"));  // not installed: success
  install_complete_model(user_models() / "asr-high");
  env_dir_ = dir_.path() / "override";
  install_complete_model(*env_dir_ / "asr-high");
  EXPECT_TRUE(m.remove_model("asr-high-accuracy"));
  EXPECT_FALSE(fs::exists(user_models() / "asr-high"));
  EXPECT_TRUE(fs::exists(*env_dir_ / "asr-high"));  // only the user models folder is touched
}

// A kill can land at any moment of a removal: at every moment the folder is
// either whole or gone, never a partial folder the list would show as installed.
TEST_F(InstallTest, RemovalNeverShowsAPartialFolder) {
  auto& m = make(catalog("/asr.tar.bz2"));
  const fs::path target = user_models() / "asr-high";
  install_complete_model(target);
  // Enough files that deleting them one by one takes many looks.
  constexpr int kFiles = 10000;
  for (int i = 0; i < kFiles; ++i) testing::write_file(target / ("part-" + std::to_string(i)), "p");
  std::vector<fs::path> sampled;
  for (const auto& e : fs::directory_iterator(target)) {
    if (e.path().filename().string().rfind("part-", 0) != 0 || sampled.size() % 500 == 0) sampled.push_back(e.path());
  }

  std::atomic<bool> done{false};
  std::atomic<int> partial_looks{0}, looks{0};
  std::thread watcher([&] {
    while (!done) {
      // One look is a stat of the folder, an lstat of each sampled file and a second stat. If the
      // folder is moved away in between, the files seem to vanish, but the second stat fails or
      // shows another inode and the look is thrown out.
      struct stat before {}, after {}, file {};
      if (::stat(target.c_str(), &before) != 0) continue;
      int present = 0;
      for (const auto& f : sampled) present += ::lstat(f.c_str(), &file) == 0;
      // Counted only if the install folder's name still names the same folder.
      if (::stat(target.c_str(), &after) != 0 || after.st_ino != before.st_ino) continue;
      ++looks;
      if (present != static_cast<int>(sampled.size())) ++partial_looks;
    }
  });
  // Let the watcher see the whole folder before the removal starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (looks == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // EXPECT rather than ASSERT, because returning early would destroy a thread that has not been
  // joined, and that ends the process.
  EXPECT_TRUE(m.remove_model("asr-high-accuracy"));
  done = true;
  watcher.join();
  // Without one counted look the check for partial folders would pass while proving nothing.
  EXPECT_GT(looks, 0);
  EXPECT_EQ(partial_looks, 0) << "a partial folder stood under the install folder's name (" << looks << " looks)";
  EXPECT_FALSE(fs::exists(target));
  auto list = m.build_models_list();
  EXPECT_FALSE(list.asr[1].installed);
  // Whatever a killed removal leaves in the trash goes with the next start-up clean-up.
  m.cleanup_model_temp_dirs();
  EXPECT_FALSE(fs::exists(user_models() / ".trash"));
}

// ---- list and selection over temporary model roots

TEST_F(InstallTest, ListShowsWhereEachModelWasFound) {
  install_complete_model(resources_ / "models" / "sherpa-onnx-streaming-zipformer-small-bilingual-zh-en-2023-02-16");
  for (const char* d : {"opus-mt-en-zh-ct2", "opus-mt-zh-en-ct2"}) {
    for (const char* f : {"model.bin", "source-tokenizer.json", "target-tokenizer.json"}) {
      testing::write_file(resources_ / "models" / "mt" / d / f, "x");
    }
  }
  // Takes one file out of one translation direction. The entry then counts as installed but not
  // complete, and the list names the missing file with its direction folder.
  fs::remove(resources_ / "models" / "mt" / "opus-mt-zh-en-ct2" / "model.bin");
  auto& m = make(catalog("/asr.tar.bz2"));
  auto list = m.build_models_list();
  ASSERT_EQ(list.asr.size(), 2u);
  ASSERT_EQ(list.mt.size(), 2u);

  const auto& builtin = list.asr[0];
  EXPECT_TRUE(builtin.installed && builtin.complete && builtin.selected);
  EXPECT_EQ(builtin.via, "bundled-resource");

  const auto& high = list.asr[1];
  EXPECT_FALSE(high.installed || high.complete || high.selected);
  EXPECT_FALSE(high.via);
  // For a model that is not installed, missing stays empty instead of listing each required file,
  // and path shows where a download would put it.
  EXPECT_TRUE(high.missing.empty());
  EXPECT_EQ(high.path, (user_models() / "asr-high").string());

  const auto& base = list.mt[0];
  EXPECT_TRUE(base.installed);
  EXPECT_FALSE(base.complete);
  EXPECT_EQ(base.missing, std::vector<std::string>{"opus-mt-zh-en-ct2/model.bin"});
  EXPECT_EQ(list.mt[1].download_bytes, 0u);
  EXPECT_EQ(list.user_root, user_models().string());
  EXPECT_TRUE(to_json(list)["job"].is_null());

  // The environment override is searched first, for every tier.
  env_dir_ = dir_.path() / "override";
  install_complete_model(*env_dir_ / "asr-high");
  auto again = m.build_models_list();
  EXPECT_EQ(again.asr[1].via, "env-override");
  EXPECT_EQ(again.asr[1].path, (*env_dir_ / "asr-high").string());
  EXPECT_TRUE(again.asr[1].complete);
}

TEST_F(InstallTest, SelectionSavesTheTierOfACompleteModel) {
  auto& m = make(catalog("/asr.tar.bz2"));
  auto refused = m.select_model("asr-high-accuracy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SelectError::Kind::InvalidArgs);
  EXPECT_EQ(refused.error().text, "模型「高精度语音识别」尚未安装或文件不完整，请先下载");
  // A refused selection must leave the saved tier as it was.
  EXPECT_EQ(tiers_.asr, AsrModelTier::Builtin);
  EXPECT_EQ(m.select_model("zzz").error().text, "未知模型：zzz");

  install_complete_model(user_models() / "asr-high");
  auto list = m.select_model("asr-high-accuracy");
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(tiers_.asr, AsrModelTier::HighAccuracy);
  EXPECT_FALSE(list->asr[0].selected);
  EXPECT_TRUE(list->asr[1].selected);
  EXPECT_TRUE(list->mt[0].selected);  // the other kind keeps its flags
  // Selection follows the saved tier even when that model is missing.
  fs::remove_all(user_models() / "asr-high");
  EXPECT_TRUE(m.build_models_list().asr[1].selected);
}

TEST_F(InstallTest, StatusJsonKeepsKeyOrderAndSaturates) {
  // The catalog is a temporary that lives until the end of this statement, so the entry is copied
  // out of it here.
  CatalogEntry e = *find_entry(*catalog("/x"), "mt-base");
  e.sizes.installed_bytes = 5000000000ULL;
  auto j = to_json(model_status_from_entry(e, true));
  // The value is clamped to the largest 32-bit number. Cutting 5000000000 down to its low 32 bits
  // would give 705032704, a believable but wrong size.
  EXPECT_EQ(j["installedBytes"], 4294967295u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "tier", "title", "description", "bundled", "downloadable",
                                            "installed", "complete", "selected", "path", "via", "installedBytes",
                                            "downloadBytes", "licenses", "sourceUrl", "missing"}));
  EXPECT_EQ(j["licenses"][1].dump(),
            R"({"component":"Helsinki-NLP/opus-mt-zh-en","license":"CC-BY-4.0","licenseUrl":"https://creativecommons.org/licenses/by/4.0/","requiresAttribution":true,"attribution":"Helsinki-NLP / OPUS-MT"})");
}

}  // namespace
}  // namespace models
