// The package unpacker: a whole install tree goes through; anything that
// could write outside the tree, or is not a plain file, folder or inner
// link, is refused.

#include <fstream>

#include <gtest/gtest.h>

#include "internal/unpack.h"
#include "sparse_tar.h"
#include "temp_folder.h"
#include "test_support.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using models::ArchiveFormat;
using models::testing::make_tar;
using models::testing::read_file;
using models::testing::TarEntry;
using models::testing::write_file;
using Type = TarEntry::Type;

// The file name is fixed, so a second call for the same folder replaces the first package. Tests
// that need two packages at once write the other one under its own name.
fs::path write_package(const qm_test::TempFolder& dir, const std::vector<TarEntry>& entries) {
  fs::path p = dir / "package.tar.gz";
  write_file(p, make_tar(entries, ArchiveFormat::TarGz));
  return p;
}

TEST(Unpack, UnpacksAnInstallTree) {
  qm_test::TempFolder dir;
  // Some entries start with "./" and some do not, and `lib` has no entry of its own, so the
  // unpacker has to create that parent. The `ro` folder is listed with mode 0555 ahead of its
  // file: applying that mode at once would stop an ordinary user from writing `a.txt` into it.
  auto pkg = write_package(dir, {
                                    {.path = "./bin", .type = Type::Dir, .mode = 0755},
                                    {.path = "./bin/quillmere", .data = "#!/bin/sh\n", .mode = 04755},
                                    {.path = "lib/libx.so.1", .data = "elf"},
                                    {.path = "lib/libx.so", .type = Type::Symlink, .link = "libx.so.1"},
                                    {.path = "lib/up", .type = Type::Symlink, .link = "../bin/quillmere"},
                                    {.path = "share/quillmere/ro", .type = Type::Dir, .mode = 0555},
                                    {.path = "share/quillmere/ro/a.txt", .data = "a", .mode = 0444},
                                });
  fs::path out = dir / "tree";
  fs::create_directory(out);
  auto r = unpack_tar_gz(pkg, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(out / "bin/quillmere"), "#!/bin/sh\n");
  // Set-id bits never survive; permission bits do.
  EXPECT_EQ(fs::status(out / "bin/quillmere").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::read_symlink(out / "lib/libx.so"), "libx.so.1");
  // Read through the link: from `lib`, "../bin/quillmere" climbs to the tree's root and no higher,
  // so a ".." in a link target is accepted as long as it stays inside.
  EXPECT_EQ(read_file(out / "lib/up"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(out / "share/quillmere/ro/a.txt"), "a");
  // Only the write bit for others is looked at, so the test holds whether or not the owner keeps
  // write permission on the folder.
  EXPECT_EQ(fs::status(out / "share/quillmere/ro").permissions() & fs::perms::others_write, fs::perms::none);
}

TEST(Unpack, RefusesWhatCouldLeaveTheTreeOrIsNoPlainEntry) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error_part;
  };
  // The paths are judged by where they lead: "bin/../../qm-evil" goes down one level and up two,
  // ending above the root. A link counts from its own folder, so `lib/l` to "../../x" leaves the
  // tree while one ".." would not. In the write-through case the link itself stays inside; it is
  // the later entry below it that is refused. "./a" and "a" are one path, hence the duplicate.
  const Case cases[] = {
      {"absolute path", {{.path = "/tmp/qm-evil"}}, "不安全的路径"},
      {"dot-dot", {{.path = "../qm-evil"}}, "不安全的路径"},
      {"inner dot-dot", {{.path = "bin/../../qm-evil"}}, "不安全的路径"},
      {"hard link", {{.path = "a", .data = "x"}, {.path = "b", .type = Type::Hardlink, .link = "a"}}, "硬链接"},
      {"character device", {{.path = "null", .type = Type::Char}}, "不支持的条目类型"},
      {"block device", {{.path = "loop", .type = Type::Block}}, "不支持的条目类型"},
      {"fifo", {{.path = "pipe", .type = Type::Fifo}}, "不支持的条目类型"},
      {"absolute link", {{.path = "etc", .type = Type::Symlink, .link = "/etc"}}, "指向树外"},
      {"link above the tree", {{.path = "lib/l", .type = Type::Symlink, .link = "../../x"}}, "指向树外"},
      {"link with inner dot-dot", {{.path = "l", .type = Type::Symlink, .link = "a/../../x"}}, "指向树外"},
      {"write through a link",
       {{.path = "lib", .type = Type::Symlink, .link = "share"}, {.path = "lib/x", .data = "x"}},
       "经过符号链接"},
      {"same file twice", {{.path = "a", .data = "1"}, {.path = "./a", .data = "2"}}, "路径重复"},
      {"file over a link", {{.path = "a", .type = Type::Symlink, .link = "b"}, {.path = "a", .data = "2"}}, "路径重复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so a file left by one refusal cannot cause a duplicate-path
    // error in the next.
    qm_test::TempFolder dir;
    auto pkg = write_package(dir, c.entries);
    fs::path out = dir / "tree";
    fs::create_directory(out);
    auto r = unpack_tar_gz(pkg, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "qm-evil"));
    EXPECT_FALSE(fs::exists("/tmp/qm-evil"));
  }
}

// A 64 MiB member stored in one byte: its holes would be written as zeros,
// far past a cap that counted only the tar stream.
TEST(Unpack, RefusesSparseMembersWhateverTheirForm) {
  constexpr std::uint64_t kCap = 1 << 20;
  for (auto kind : {testing::SparseKind::Gnu, testing::SparseKind::Pax}) {
    SCOPED_TRACE(kind == testing::SparseKind::Gnu ? "GNU sparse" : "PAX sparse");
    qm_test::TempFolder dir;
    // The member claims 67,108,864 bytes, with its one stored byte at offset 67,108,863. The tar
    // stream itself is 2,048 bytes in the GNU form and 3,584 in the PAX form, so both are far
    // below the 1 MiB cap.
    const std::string pkg = testing::gzip(testing::sparse_tar(kind, "big", std::uint64_t{64} << 20));
    EXPECT_LT(pkg.size(), 300u);
    write_file(dir / "package.tar.gz", pkg);
    fs::path out = dir / "tree";
    fs::create_directory(out);
    auto r = unpack_tar_gz(dir / "package.tar.gz", out, {.max_bytes = kCap});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("稀疏文件"), std::string::npos) << r.error();
    // A refusal may leave the member's file behind; if it does, the file must not have grown past
    // the cap.
    if (fs::exists(out / "big")) {
      EXPECT_LE(fs::file_size(out / "big"), kCap);
    }
  }
}

TEST(Unpack, RefusesWhatIsNotAGzipTarWithinItsLimits) {
  qm_test::TempFolder dir;
  fs::path out = dir / "tree";
  fs::create_directory(out);

  write_file(dir / "plain.tar", "not gzip at all");
  auto plain = unpack_tar_gz(dir / "plain.tar", out);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("不是 gzip"), std::string::npos) << plain.error();

  // 200,000 equal bytes compress to far less than the 100,000 allowed, so this refusal has to come
  // from counting unpacked bytes, not from the package's size on disk.
  auto pkg = write_package(dir, {{.path = "big", .data = std::string(200000, 'z')}});
  auto big = unpack_tar_gz(pkg, out, {.max_bytes = 100000});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("超过上限"), std::string::npos) << big.error();

  // A new tree keeps whatever the refused packages above left behind out of the entry count test.
  qm_test::TempFolder dir2;
  fs::path out2 = dir2 / "tree";
  fs::create_directory(out2);
  auto many = write_package(dir2, {{.path = "a"}, {.path = "b"}, {.path = "c"}});
  // Three empty files against a limit of two: no byte limit is near, so the count alone decides.
  auto refused = unpack_tar_gz(many, out2, {.max_entries = 2});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("条目超过上限"), std::string::npos) << refused.error();

  std::string gz = make_tar({{.path = "a", .data = std::string(5000, 'a')}}, ArchiveFormat::TarGz);
  // Half a gzip stream still starts with a valid gzip header, so it gets past the format check and
  // fails only when the data runs out. No error text is expected here, just a failure.
  write_file(dir2 / "cut.tar.gz", gz.substr(0, gz.size() / 2));
  qm_test::TempFolder dir3;
  auto cut = unpack_tar_gz(dir2 / "cut.tar.gz", dir3.path());
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace update
