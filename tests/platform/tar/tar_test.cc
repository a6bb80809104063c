// The one archive reader: its shared path rules, and what its decoder
// decides (members one after another, a stream that ends early, the wrong
// compression, the cap on the whole decompressed stream). What each caller
// keeps of an archive is tested with the caller (models, updates).

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/tar/tar.h"
#include "temp_folder.h"

namespace tar {
namespace {

namespace fs = std::filesystem;
using Parts = std::optional<std::vector<std::string>>;

// Portable names also split at backslashes, drop a leading slash and refuse a colon, which could
// name a drive. Posix names keep backslash and colon as ordinary characters but refuse absolute
// paths. So "a\..\b" climbs under the first rule and is a single odd file name under the second.
// Both drop "." and doubled slashes, and both refuse "..", even where the path would end up
// inside.
TEST(MemberParts, BothNameRules) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    Parts portable;
    Parts posix;
  };
  const Case cases[] = {
      {"a/b", V{"a", "b"}, V{"a", "b"}},
      {"./a//b/.", V{"a", "b"}, V{"a", "b"}},
      {"...", V{"..."}, V{"..."}},
      {"./", V{}, V{}},
      {"", V{}, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"a/../b", std::nullopt, std::nullopt},
      {"a/b/..", std::nullopt, std::nullopt},
      {"/a", V{"a"}, std::nullopt},
      {"/", V{}, std::nullopt},
      {"a\\b", V{"a", "b"}, V{"a\\b"}},
      {"a\\..\\b", std::nullopt, V{"a\\..\\b"}},
      {"C:x", std::nullopt, V{"C:x"}},
      {"a/b:c", std::nullopt, V{"a", "b:c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(member_parts(c.name, Names::Portable), c.portable);
    EXPECT_EQ(member_parts(c.name, Names::Posix), c.posix);
  }
}

// The depth is the number of folders between the root and the link, and each leading ".." uses up
// one: "../../a/b" fits at depth 2, "../../x" does not at depth 1. A ".." after a name is refused
// at any depth, since that name may itself be a link leading elsewhere. Absolute and empty targets
// are refused too.
TEST(LinkTargetInside, StaysWithinTheLinksDepth) {
  struct Case {
    std::string target;
    std::size_t depth;
    bool inside;
  };
  const Case cases[] = {
      {"libx.so.1", 0, true},   {"./a/b", 0, true},     {"../bin/q", 1, true},  {"..", 1, true},
      {"../../x", 1, false},    {"..", 0, false},       {"/etc", 5, false},     {"", 3, false},
      {"a/../../x", 5, false},  {"a/../b", 5, false},   {"../../a/b", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " at depth " + std::to_string(c.depth));
    EXPECT_EQ(link_target_inside(c.target, c.depth), c.inside);
  }
}

// A tar stream (pax) of regular files.
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
  // libarchive writes into this fixed 1 MiB buffer and reports the length through `used`, so the
  // test archives must stay below that size.
  std::string out(1 << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Keeps the last block from being padded out to the full blocking size.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the header, so it must be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks, so `used` is final only after this and the buffer is
  // cut afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// One gzip member; without `finish` the stream stops after a flush, as a
// cut download would, with every byte so far decodable.
std::string gzip(std::string_view plain, bool finish = true) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers a single finishing call; the extra 64 bytes leave room for the marker that
  // a sync flush adds.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string bzip2(std::string_view plain) {
  // bzip2 can grow its input by one percent plus 600 bytes, so this buffer suffices. The call
  // below takes `size` as the capacity and returns the length written.
  unsigned size = static_cast<unsigned>(plain.size() + plain.size() / 100 + 600);
  std::string out(size, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(plain.data()), static_cast<unsigned>(plain.size()), 1,
                           0, 30);
  out.resize(size);
  return out;
}

// Each test writes its archive beside an empty output folder and unpacks into that. out_ is built
// from dir_, so dir_ must stay declared first.
class Reader : public ::testing::Test {
 protected:
  Reader() { fs::create_directory(out_); }

  tl::expected<void, Error> unpack_bytes(const std::string& bytes, const Options& options) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before unpack opens it.
    std::ofstream(dir_ / "a.tar.x", std::ios::binary) << bytes;
    return unpack(dir_ / "a.tar.x", out_, options);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(out_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qm_test::TempFolder dir_;
  fs::path out_ = dir_ / "out";
};

TEST_F(Reader, MembersOneAfterAnotherAndBytesAfterTheLast) {
  const std::string plain = tar_of({{"a", std::string(3000, 'a')}, {"b", "bee"}});
  const std::size_t half = plain.size() / 2 + 7;  // mid-header: the tar reader never sees the seam
  for (auto compression : {Compression::Gzip, Compression::Bzip2}) {
    SCOPED_TRACE(compression == Compression::Gzip ? "gzip" : "bzip2");
    auto pack = [&](std::string_view s) { return compression == Compression::Gzip ? gzip(s) : bzip2(s); };
    // The second compression starts from an empty folder, so files left by the first cannot
    // satisfy the checks.
    fs::remove_all(out_);
    fs::create_directory(out_);
    // Two separately compressed halves are joined, so the decoder must carry on into the second
    // member to complete the archive. The text after it is no further member and is ignored.
    auto r = unpack_bytes(pack(plain.substr(0, half)) + pack(plain.substr(half)) + "trailing bytes",
                          {.compression = compression});
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(read("a"), std::string(3000, 'a'));
    EXPECT_EQ(read("b"), "bee");
  }
}

// Every member the stream got so far is whole, so only the decoder can tell
// that the archive was cut short.
TEST_F(Reader, StreamEndingEarlyIsCorruptEvenBetweenMembers) {
  const std::string plain = tar_of({{"a", "first"}, {"b", "second"}});
  // A 512-byte header and the five data bytes padded to another 512 make 1024, so the cut falls
  // exactly between two files.
  const std::string first_member = plain.substr(0, 1024);  // header and data of "a"
  auto r = unpack_bytes(gzip(first_member, false), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, Fault::BadHeader);
  // `decoding` marks a fault found while decompressing, as opposed to one in the tar structure.
  EXPECT_TRUE(r.error().decoding);
  EXPECT_EQ(r.error().detail, "unexpected end of file");
  const std::string bz = bzip2(plain);
  r = unpack_bytes(bz.substr(0, bz.size() / 2), {.compression = Compression::Bzip2});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().decoding);
  EXPECT_EQ(r.error().detail, "unexpected end of file");
}

// The format is not detected from the content: the caller names it, and other bytes fail with
// NotCompressed before anything is written to the output folder.
TEST_F(Reader, OnlyTheNamedCompressionIsRead) {
  const std::string plain = tar_of({{"a", "x"}});
  struct Case {
    const char* name;
    std::string bytes;
    Compression compression;
  };
  const Case cases[] = {
      {"plain tar as gzip", plain, Compression::Gzip},
      {"plain tar as bzip2", plain, Compression::Bzip2},
      {"gzip as bzip2", gzip(plain), Compression::Bzip2},
      {"bzip2 as gzip", bzip2(plain), Compression::Gzip},
      {"empty file", "", Compression::Gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unpack_bytes(c.bytes, {.compression = c.compression});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, Fault::NotCompressed);
    EXPECT_TRUE(fs::is_empty(out_));
  }
}

// Headers carry no data, so only the stream cap sees an archive of empty files.
TEST_F(Reader, StreamCapCountsHeadersToo) {
  // Forty headers of 512 bytes are 20480 bytes, over the stream cap of 8192, while the files hold
  // no data and stay under the two caps of 1.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) files.emplace_back("f" + std::to_string(i), "");
  const std::string archive = gzip(tar_of(files));
  Options o{.caps = {.written_bytes = 1, .data_bytes = 1, .stream_bytes = 8192}};
  auto r = unpack_bytes(archive, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, Fault::TooLarge);
  // The error carries the cap that was exceeded, which tells the caller which limit applied.
  EXPECT_EQ(r.error().limit, 8192u);
  // Zero switches the stream cap off. The same archive then unpacks with the other two caps still
  // at 1.
  o.caps.stream_bytes = 0;
  fs::remove_all(out_);
  fs::create_directory(out_);
  EXPECT_TRUE(unpack_bytes(archive, o));
}

TEST_F(Reader, CancelIsSeenBeforeTheFirstHeader) {
  // Set before unpack starts, so even a valid archive must stop without creating a file. The
  // options hold only a pointer, and the flag has to outlive the call.
  std::atomic<bool> cancel{true};
  auto r = unpack_bytes(gzip(tar_of({{"a", "x"}})), {.cancel = &cancel});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, Fault::Cancelled);
  EXPECT_TRUE(fs::is_empty(out_));
}

}  // namespace
}  // namespace tar
