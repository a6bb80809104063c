// The updater end to end against an HTTPS server on 127.0.0.1, with a key
// pair made here: a good newer package is installed next to the running
// version and `current` moves to it; every refusal leaves the disk as it was.

#include <cstdio>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "sparse_tar.h"
#include "temp_folder.h"
#include "update_fixture.h"
#include "updater.h"

namespace update {
namespace {

using namespace update::testing;

// Gives each test its own install folder, key pair and HTTPS server. An updater is made from
// settings() after a test has adjusted what it needs.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install root is a subfolder, so a snapshot of `folder_` also shows files that escape to
    // a place beside the root.
    root_ = folder_.path() / "opt-quillmere";
    make_running_install(root_);
  }

  // Builds a new value on each call, so a test can alter its copy freely and call again to get a
  // default back. The CA file lets the updater accept the test server's certificate.
  UpdaterSettings settings() const {
    return {.endpoint = server_.url("/latest.json"),
            .public_key = key_.public_key(),
            .current_version = "0.2.10",
            .install_root = root_,
            .test_ca_file = server_.ca_file()};
  }

  std::unique_ptr<Updater> updater(UpdaterSettings s) {
    auto made = make_updater(std::move(s));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // has one to return. After a failure the caller gets a null pointer.
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  std::unique_ptr<Updater> updater() { return updater(settings()); }

  qm_test::TempFolder folder_;
  fs::path root_;
  TestKey key_;
  UpdateServer server_;
};

// What the command's restart does with the updater's answer: the shell
// re-executes that program. Here the program is run and its output read.
std::string fake_shell_restart(const fs::path& program) {
  std::string out;
  // The quotes keep a path with spaces in one piece for the shell that popen starts.
  FILE* p = ::popen(("'" + program.string() + "'").c_str(), "r");
  // The empty string equals none of the expected version lines, so a failed start shows up as a
  // failed comparison.
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST_F(UpdaterTest, GoodNewerPackageInstallsNextToTheRunningVersion) {
  const std::string pkg = package_of("0.3.0");
  server_.offer("0.3.0", pkg, key_.sign(pkg));
  auto u = updater();
  ASSERT_TRUE(u);
  // Run before the install as well, to show that the answer follows `current` and that the old
  // version really starts from there.
  EXPECT_EQ(fake_shell_restart(u->restart_program()), "0.2.10\n");

  auto offer = u->check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "0.3.0");
  EXPECT_EQ((*offer)->notes, "修复若干问题");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  // The callback's first argument is the size of one chunk, so it is summed; the second is the
  // length of the whole package, so the last value is enough.
  auto installed = u->download_and_install(**offer, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
    received += n;
    announced = total;
  });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(received, pkg.size());
  EXPECT_EQ(announced, pkg.size());

  EXPECT_EQ(read_file(root_ / "quillmere-0.3.0/bin/quillmere"), program_script("0.3.0"));
  EXPECT_EQ(fs::read_symlink(root_ / "quillmere-0.3.0/lib/libonnxruntime.so"), "libonnxruntime.so.1");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "quillmere-0.3.0");
  EXPECT_EQ(read_file(root_ / "quillmere-0.2.10/bin/quillmere"), program_script("0.2.10"));  // the running one stays
  // Listing the root for an exact set of names catches a leftover work folder or temporary link
  // that the path checks above would miss.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", "quillmere-0.2.10", "quillmere-0.3.0"}));  // no work left over

  // The path goes through `current` and not through a version folder. The same path printed 0.2.10
  // earlier and prints 0.3.0 now, purely because the link moved.
  EXPECT_EQ(u->restart_program(), root_ / "current/bin/quillmere");
  EXPECT_EQ(fake_shell_restart(u->restart_program()), "0.3.0\n");
}

TEST_F(UpdaterTest, InstallsWithoutAnnouncedLengthAndAgainOverAnUnrestartedInstall) {
  const std::string pkg = package_of("0.3.0");
  // Signs the package bytes directly ("Ed") instead of their hash, so this install also covers the
  // older signature form.
  server_.offer("0.3.0", pkg, key_.sign(pkg, {.prehashed = false}));
  server_.announce_length(false);
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer);
  // Starts at a value the server never sends, so finding nullopt afterwards proves that the
  // callback ran and was given no length.
  std::optional<std::uint64_t> announced = 1;
  ASSERT_TRUE(u->download_and_install(**offer, [&](std::uint64_t, auto total) { announced = total; }));
  EXPECT_EQ(announced, std::nullopt);
  // Installed but not restarted into: the same version offered again gets a
  // fresh folder, and the one `current` used is never half replaced.
  auto again = u->download_and_install(**offer, {});
  ASSERT_TRUE(again) << again.error();
  auto now = fs::read_symlink(root_ / "current").string();
  // rfind with position 0 tests for a prefix. The closing dash matters: plain "quillmere-0.3.0" is
  // the folder `current` already used, and the second install must land in one with a suffix.
  EXPECT_EQ(now.rfind("quillmere-0.3.0-", 0), 0u) << now;
  EXPECT_EQ(fake_shell_restart(u->restart_program()), "0.3.0\n");
}

TEST_F(UpdaterTest, LeftoversOfAnInstallCutShortAreCleared) {
  // Stands for an install that stopped halfway: a work folder holding part of a tree and part of a
  // package, from a version that was never finished.
  write_file(root_ / ".quillmere-0.2.11.update-1a2b3c4d/tree/bin/quillmere", "half");
  write_file(root_ / ".quillmere-0.2.11.update-1a2b3c4d/package.tar.gz", "part");
  // An ordinary user cannot delete a file from a folder without write permission, so the clean-up
  // has to restore that permission before it can remove this tree.
  fs::permissions(root_ / ".quillmere-0.2.11.update-1a2b3c4d/tree/bin", static_cast<fs::perms>(0555));
  // This link points to a folder that does not exist. A test for existence that follows links
  // would report nothing here, so the clean-up has to look at the link itself.
  fs::create_directory_symlink("quillmere-0.2.11", root_ / ".current-5e6f7a8b");
  write_file(root_ / "notes.txt", "kept");  // not ours to remove
  const std::string pkg = package_of("0.3.0");
  server_.offer("0.3.0", pkg, key_.sign(pkg));
  auto u = updater();
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer);
  ASSERT_TRUE(u->download_and_install(**offer, {}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.insert(e.path().filename().string());
  // `notes.txt` is still there, so the clean-up goes by the name patterns of its own leftovers and
  // not by what is unknown to it.
  EXPECT_EQ(names, (std::set<std::string>{"current", "notes.txt", "quillmere-0.2.10", "quillmere-0.3.0"}));
}

TEST_F(UpdaterTest, NothingNewerIsNoOffer) {
  auto u = updater();
  // In turn: equal, older, a pre-release that ranks below its release, and the equal version with
  // a "v" in front. 0.2.9 against 0.2.10 needs a comparison by number; as text, "9" would rank
  // above "10".
  for (const char* version : {"0.2.10", "0.2.9", "0.2.10-rc.1", "v0.2.10"}) {
    SCOPED_TRACE(version);
    // The signature is good for what is served, so the version alone decides that there is no
    // offer.
    server_.offer(version, "x", key_.sign("x"));
    auto offer = u->check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(offer->has_value());
  }
}

TEST_F(UpdaterTest, RefusalsLeaveTheDiskAsItWas) {
  const std::string pkg = package_of("0.3.0");
  std::string tampered = pkg;
  // Flips one bit in the middle. The length stays the same, so no size check can notice and only
  // the signature over the contents can.
  tampered[tampered.size() / 2] ^= 0x20;
  TestKey other;
  TestKey same_id;
  // Gives a different key pair the id of the trusted one. Its signatures pass the comparison of
  // ids and have to be caught by the cryptographic check.
  same_id.id = key_.id;
  const std::string no_program = make_tar({{.path = "share/quillmere/version.txt", .data = "0.3.0\n"}}, ArchiveFormat::TarGz);
  const std::string old_pkg = package_of("0.2.9");
  const std::string no_version = make_tar({{.path = "bin/quillmere", .data = program_script("0.3.0"), .mode = 0755}},
                                          ArchiveFormat::TarGz);
  // Has a program but no version file, and its second entry climbs out of the tree. The path error
  // is the one expected, so it has to come before the checks on the finished tree.
  const std::string escaping = make_tar({{.path = "bin/quillmere", .data = "x", .mode = 0755},
                                         {.path = "../../escaped", .data = "x"}},
                                        ArchiveFormat::TarGz);
  const std::string sparse = gzip(sparse_tar(SparseKind::Pax, "bin/quillmere", std::uint64_t{64} << 20));
  const std::string sig = key_.sign(pkg);
  std::string edited_comment = sig;
  // Changes one letter of the trusted comment. The signature over the package remains valid, so
  // the refusal can come only from the second signature, which covers the comment.
  edited_comment.replace(edited_comment.find("file:"), 5, "File:");

  struct Case {
    std::string name;
    std::string signature;
    std::string served;  // what the server sends as the package
    std::string url;     // empty: the server's https address
    std::string error_part;
    // Whether the package itself may be requested. False means the refusal has to come before the
    // download, from the offer, the signature text or the redirect alone.
    bool package_fetched = true;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_legacy_bytes = std::uint64_t{16} << 20;
  };
  // The trusted comment is checked before the download, so a wrong key or an edited comment costs
  // no transfer, while a changed package shows only once its bytes are here. An old package is
  // stopped at two points: by the file name in its signature, or, when signed under the new name,
  // by the version inside its tree. The two size cases set their limit to one byte less than the
  // package.
  const Case cases[] = {
      {"tampered package", sig, tampered, "", "文件与签名不符"},
      {"signed by another key", other.sign(pkg), pkg, "", "密钥 ID", false},
      {"same key id, another key", same_id.sign(pkg), pkg, "", "可信注释的签名校验失败", false},
      {"edited trusted comment", edited_comment, pkg, "", "可信注释的签名校验失败", false},
      {"missing signature", "", pkg, "", "缺少签名", false},
      {"http package address", sig, pkg, "http://127.0.0.1:1/pkg.tar.gz", "必须使用 HTTPS", false},
      {"redirect to http", sig, pkg, "@/to-http", "下载更新包失败", false},
      {"oversized package", sig, pkg, "", "超过上限", true, pkg.size() - 1},
      {"signed package without the program", key_.sign(no_program), no_program, "", "没有可执行的程序"},
      {"signed package escaping its tree", key_.sign(escaping), escaping, "", "不安全的路径"},
      {"signed package with a sparse member", key_.sign(sparse), sparse, "", "稀疏文件"},
      {"old package, signed as such, offered as newer", key_.sign(old_pkg, {.file = "quillmere-0.2.9.tar.gz"}),
       old_pkg, "", "签名所签的是 “quillmere-0.2.9.tar.gz”", false},
      {"signature naming no file", key_.sign(pkg, {.trusted_comment = "timestamp:1760000000"}), pkg, "",
       "没有写明所签的文件名", false},
      {"old tree signed under the new name", key_.sign(old_pkg), old_pkg, "", "更新包内是版本 0.2.9"},
      {"tree stating no version", key_.sign(no_version), no_version, "", "没有写明自己的版本"},
      {"legacy signature on a package above its limit", key_.sign(pkg, {.prehashed = false}), pkg, "", "预哈希（ED）签名",
       true, std::uint64_t{1} << 30, pkg.size() - 1},
  };
  // Taken once, before the first case. Each refusal is compared with this same state, so a small
  // leftover from one case would fail the ones after it too.
  const auto before = snapshot(folder_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a length announced, an oversized package can be refused from the header; without one,
    // the bytes have to be counted as they arrive. Both ways must end in the same error.
    for (bool announce : {true, false}) {
      SCOPED_TRACE(announce ? "length announced" : "no length announced");
      // A leading "@" marks a path on the test server, which is turned into a full address here:
      // "@/to-http" becomes the server's https address for /to-http. An empty address makes
      // offer() use its own package path.
      server_.offer("0.3.0", c.served, c.signature, c.url.starts_with("@") ? server_.url(c.url.substr(1)) : c.url);
      server_.announce_length(announce);
      auto s = settings();
      s.max_package_bytes = c.max_bytes;
      s.max_legacy_signed_bytes = c.max_legacy_bytes;
      auto u = updater(s);
      auto offer = u->check();
      ASSERT_TRUE(offer && *offer);
      // The server's request list grows over the whole test, so a case is judged by the difference
      // and not by the count.
      int fetched_before = server_.package_requests();
      auto r = u->download_and_install(**offer, {});
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      EXPECT_EQ(server_.package_requests() > fetched_before, c.package_fetched);
      EXPECT_EQ(snapshot(folder_.path()), before);
    }
  }
}

TEST_F(UpdaterTest, OffersThatAreNotNewerAreRefusedAtInstallToo) {
  auto u = updater();
  const std::string pkg = package_of("0.2.9");
  const auto before = snapshot(folder_.path());
  for (const char* version : {"0.2.9", "0.2.10", "../0.3.0", ""}) {
    SCOPED_TRACE(version);
    // The offer is built by hand and handed over without a check, so the install has to compare
    // versions itself. "../0.3.0" matters because the version becomes part of a folder name, and
    // the empty one because it is no version at all.
    auto r = u->download_and_install(UpdateOffer{version, std::nullopt, server_.url("/pkg.tar.gz"), key_.sign(pkg)},
                                     {});
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot(folder_.path()), before);
  }
  // None of the four offers led to a request, so the version is judged before the download starts.
  EXPECT_EQ(server_.package_requests(), 0);
}

TEST_F(UpdaterTest, InstallFolderThatCannotBeWrittenIsAFailure) {
  const std::string pkg = package_of("0.3.0");
  server_.offer("0.3.0", pkg, key_.sign(pkg));
  auto s = settings();
  // Root may write anywhere a mode allows; a kernel folder refuses it too.
  if (::geteuid() == 0) {
    s.install_root = "/sys";
  } else {
    // Without write permission on the root, no new version folder or link can be made in it.
    // Reading stays allowed, so `current` can still be followed.
    fs::permissions(root_, static_cast<fs::perms>(0555));
  }
  auto u = updater(s);
  auto offer = u->check();
  // The check succeeds, as it only reads the manifest; the folder matters first at install.
  ASSERT_TRUE(offer && *offer);
  auto r = u->download_and_install(**offer, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("无法写入安装目录"), std::string::npos) << r.error();
  // The folder is tried before the download, so a package that could not be installed is not
  // fetched.
  EXPECT_EQ(server_.package_requests(), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "quillmere-0.2.10");
}

TEST_F(UpdaterTest, ManifestProblemsFailTheCheck) {
  auto s = settings();
  // The test server answers 404 for a path it does not know.
  s.endpoint = server_.url("/missing.json");
  auto missing = updater(s)->check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("HTTP 404"), std::string::npos) << missing.error();

  server_.offer("0.3.0", "x", "x");
  // Makes the manifest itself too long, through a field that holds free text. The limit on the
  // manifest is separate from the one on the package.
  server_.set_notes(std::string(1100000, 'n'));
  auto huge = updater()->check();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("超过上限"), std::string::npos) << huge.error();

  // offer() replaces the whole manifest, so the huge notes are gone and the invalid version is the
  // one problem left.
  server_.offer("not-a-version", "x", "x");
  auto bad = updater()->check();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("版本号无效"), std::string::npos) << bad.error();
}

// A server that sends one byte per second: the manifest request ends at its
// deadline and the download at its minimum rate, here both a second or two
// (the defaults are 30 s and 16 KiB/s over 30 s).
TEST_F(UpdaterTest, TricklingServersAreCutOff) {
  const std::string pkg = package_of("0.3.0");
  server_.offer("0.3.0", pkg, key_.sign(pkg), server_.url("/slow/pkg.tar.gz"));
  auto s = settings();
  // At one byte per second, with the first byte sent at once, about two bytes arrive within 1.5
  // seconds. Data keeps coming, so a limit on idle time alone would not end this request.
  s.manifest_deadline = std::chrono::milliseconds(1500);
  // One byte per second is far below the 100 asked for, so the first full window of one second is
  // enough to end the download.
  s.min_download_bytes_per_second = 100;
  s.download_rate_window = std::chrono::seconds(1);
  ASSERT_GT(server_.manifest_text().size(), 3u);  // a trickled manifest would take this many seconds

  s.endpoint = server_.url("/slow/latest.json");
  auto slow_check = updater(s)->check();
  ASSERT_FALSE(slow_check);
  EXPECT_NE(slow_check.error().find("读取更新清单失败"), std::string::npos) << slow_check.error();

  // The server (one connection at a time) may still be trickling to the
  // request it lost; this check waits for it under the default deadline.
  s.endpoint = server_.url("/latest.json");
  // A new settings() value supplies the default deadline again. With 1.5 seconds still in force,
  // the wait for the busy server could fail this check for the wrong reason.
  s.manifest_deadline = settings().manifest_deadline;
  auto u = updater(s);
  auto offer = u->check();
  ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
  const auto before = snapshot(folder_.path());
  // The manifest came at full speed, but the address it gives lies under /slow/, so only the
  // package download is slow here.
  auto r = u->download_and_install(**offer, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("下载更新包失败"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(folder_.path()), before);
}

// Needs no server or install folder, hence no fixture: the settings are refused when the updater
// is made, before a request is sent.
TEST(MakeUpdater, RefusesAnUnusableConfiguration) {
  TestKey key;
  struct Case {
    std::string name;
    UpdaterSettings settings;
    std::string error_part;
  };
  // Each case spoils one setting and keeps the others it lists usable, so the expected error
  // points at that setting. The malformed key is simply too short: tag, id and key make 2 + 8 + 32
  // = 42 bytes, which is 56 Base64 characters, and this one has four.
  const Case cases[] = {
      {"no endpoint", {.endpoint = "", .public_key = key.public_key(), .current_version = "0.2.10"}, "未配置更新源"},
      {"http endpoint",
       {.endpoint = "http://127.0.0.1/latest.json", .public_key = key.public_key(), .current_version = "0.2.10"},
       "必须使用 HTTPS"},
      {"no key", {.endpoint = "https://127.0.0.1/latest.json", .public_key = "", .current_version = "0.2.10"},
       "未配置更新公钥"},
      {"malformed key",
       {.endpoint = "https://127.0.0.1/latest.json", .public_key = "RWQ=", .current_version = "0.2.10"},
       "更新公钥格式无效"},
      {"bad own version",
       {.endpoint = "https://127.0.0.1/latest.json", .public_key = key.public_key(), .current_version = "x"},
       "当前版本号无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_updater(c.settings);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find(c.error_part), std::string::npos) << made.error();
  }
}

}  // namespace
}  // namespace update
