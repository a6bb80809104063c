/*
 * Builds small tar archives and checks which files extract_archive puts into the payload folder
 * and which archives it refuses. In the fixture, extract() packs the entries into a.part and
 * unpacks them, payload_files() lists the result, and stray_files() looks for anything written
 * elsewhere. Nothing empties the payload between two calls of extract(), so tests that need a
 * clean folder recreate it themselves. Three separate limits are covered: bytes of kept files,
 * bytes decompressed including skipped entries, and number of entries.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "test_support.h"

namespace models {
namespace {

using testing::TarEntry;
using Type = TarEntry::Type;

class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    payload_ = dir_.path() / "staging" / "payload";
    fs::create_directories(payload_);
  }

  // Packs with the same format that the options name, so the two agree. Tests of a mismatch
  // therefore write a.part themselves and call extract_archive directly.
  tl::expected<void, ModelError> extract(const std::vector<TarEntry>& entries, ExtractOptions options) {
    testing::write_file(dir_.path() / "a.part", testing::make_tar(entries, options.format));
    return extract_archive(dir_.path() / "a.part", options, payload_, cancel_);
  }

  // Lists folders as well as files, by path relative to the payload. Sorted because directory
  // iteration has no fixed order.
  std::vector<std::string> payload_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(payload_)) {
      names.push_back(fs::relative(e.path(), payload_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Everything in the temporary folder outside the staging folder and the archive.
  std::vector<std::string> stray_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      auto rel = fs::relative(e.path(), dir_.path()).string();
      // rfind with position 0 can match only at the start, so this leaves out staging and
      // everything below it.
      if (rel != "a.part" && rel.rfind("staging", 0) != 0) names.push_back(rel);
    }
    return names;
  }

  qm_test::TempFolder dir_;
  fs::path payload_;
  std::atomic<bool> cancel_{false};
};

// Files below r/ land in the payload without that prefix. A cap of 0 means no limit: tests that
// use the default still get their files.
ExtractOptions rooted(ArchiveFormat format = ArchiveFormat::TarBz2, std::uint64_t cap = 0) {
  ExtractOptions o;
  o.roots = {"r"};
  o.format = format;
  o.max_extracted_bytes = cap;
  return o;
}

struct Hostile {
  const char* name;
  std::vector<TarEntry> entries;
  std::uint64_t cap;
  std::string message;
};

TEST_F(ExtractTest, HostileArchivesAreRefusedAndWriteNothingOutside) {
  const std::string big(4096, 'b');
  // Backslashes count as separators, so r\..\x is caught like r/../x, while the message keeps the
  // name as it was written. The name ./. is refused because no part is left once the dots are
  // dropped. Links and devices are refused by type, even outside the wanted root. The hard-link
  // row starts with a good file, so the refusal has to come partway through the archive.
  const Hostile cases[] = {
      {"traversal", {{"r/../x", Type::File, "evil"}}, 0, "归档内容不安全：不安全的路径：r/../x"},
      {"backslash traversal", {{"r\\..\\x", Type::File, "evil"}}, 0, "归档内容不安全：不安全的路径：r\\..\\x"},
      {"deep traversal", {{"r/../../../../tmp/x", Type::File, "evil"}}, 0,
       "归档内容不安全：不安全的路径：r/../../../../tmp/x"},
      {"drive-like", {{"C:x", Type::File, "evil"}}, 0, "归档内容不安全：不安全的路径：C:x"},
      {"colon inside", {{"r/a:b", Type::File, "evil"}}, 0, "归档内容不安全：不安全的路径：r/a:b"},
      {"nothing left", {{"./.", Type::File, "evil"}}, 0, "归档内容不安全：不安全的路径：./."},
      {"symlink", {{"r/tokens.txt", Type::Symlink, "", "/etc/passwd"}}, 0, "归档内容不安全：不支持的归档条目类型：Symlink"},
      {"symlink outside any root", {{"elsewhere", Type::Symlink, "", "/"}}, 0,
       "归档内容不安全：不支持的归档条目类型：Symlink"},
      {"hard link", {{"r/a", Type::File, "x"}, {"r/tokens.txt", Type::Hardlink, "", "/etc/passwd"}}, 0,
       "归档内容不安全：不支持的归档条目类型：Link"},
      {"char device", {{"r/null", Type::Char}}, 0, "归档内容不安全：不支持的归档条目类型：Char"},
      {"block device", {{"r/loop", Type::Block}}, 0, "归档内容不安全：不支持的归档条目类型：Block"},
      {"fifo", {{"r/pipe", Type::Fifo}}, 0, "归档内容不安全：不支持的归档条目类型：Fifo"},
      {"size bomb", {{"r/tokens.txt", Type::File, big}}, 1000, "归档内容不安全：解压后体积超过上限（1000 字节）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with an empty payload, whatever the row before left behind.
    fs::remove_all(payload_);
    fs::create_directories(payload_);
    auto r = extract(c.entries, rooted(ArchiveFormat::TarBz2, c.cap));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::UnsafeArchive);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(stray_files().empty());
  }
}

TEST_F(ExtractTest, KeepsOnlyFilesDirectlyUnderTheRoot) {
  // Names are normalized before the root is compared: ./r//b.txt, /r/c.txt and r\d.txt all count
  // as files directly under r. The wav file lies one folder too deep, and other/ is not a wanted
  // root.
  auto r = extract({{"r", Type::Dir},
                    {"r/tokens.txt", Type::File, "tok"},
                    {"r/test_wavs/0.wav", Type::File, "wav"},
                    {"other/tokens.txt", Type::File, "other"},
                    {"r/../r", Type::Dir},  // a directory is skipped before its path is looked at
                    {"./r//b.txt", Type::File, "b"},
                    {"/r/c.txt", Type::File, "c"},
                    {"r\\d.txt", Type::File, "d"}},
                   rooted(ArchiveFormat::TarGz));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(payload_files(), (std::vector<std::string>{"b.txt", "c.txt", "d.txt", "tokens.txt"}));
  // The entry other/tokens.txt comes later in the archive and would have overwritten this text if
  // it had been kept.
  EXPECT_EQ(testing::read_file(payload_ / "tokens.txt"), "tok");
}

TEST_F(ExtractTest, PruneProfileKeepsTheMixedInt8Files) {
  ExtractOptions o = rooted();
  o.prune = true;
  std::vector<TarEntry> entries;
  // Encoder and joiner are kept in their int8 form but the decoder in its full form, so the
  // opposite variant of each is dropped. Matching is case-sensitive: Tokens.txt goes and
  // tokens.txt stays.
  for (const char* n : {"encoder-x.int8.onnx", "joiner-x.int8.onnx", "decoder-x.onnx", "encoder-x.onnx",
                        "decoder-x.int8.onnx", "README.md", "Tokens.txt", "tokens.txt", "bpe.model"}) {
    entries.push_back({std::string("r/") + n, Type::File, n});
  }
  ASSERT_TRUE(extract(entries, o));
  EXPECT_EQ(payload_files(), (std::vector<std::string>{"bpe.model", "decoder-x.onnx", "encoder-x.int8.onnx",
                                                       "joiner-x.int8.onnx", "tokens.txt"}));
}

TEST_F(ExtractTest, CapCountsKeptFilesOnly) {
  // The kept files add up to 60 + 40 = 100, exactly the cap, and the 5000 skipped bytes are not
  // counted. One more kept byte makes 101 and is refused.
  const std::vector<TarEntry> fits = {{"r/a", Type::File, std::string(60, 'a')},
                                      {"r/skipped/huge", Type::File, std::string(5000, 's')},
                                      {"r/b", Type::File, std::string(40, 'b')}};
  ASSERT_TRUE(extract(fits, rooted(ArchiveFormat::TarBz2, 100)));
  auto more = fits;
  more.push_back({"r/c", Type::File, "c"});
  fs::remove_all(payload_);
  fs::create_directories(payload_);
  auto r = extract(more, rooted(ArchiveFormat::TarBz2, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "归档内容不安全：解压后体积超过上限（100 字节）");
  EXPECT_FALSE(fs::exists(payload_ / "c"));  // refused before it was created
}

// max_decompressed_bytes limits the work done on data that is never written. Each case hides 5000
// bytes in an entry that is not kept, which the cap on kept files would not notice.
TEST_F(ExtractTest, SkippedAndPrunedEntriesCountAgainstTheDecompressedCap) {
  const std::string big(5000, 's');
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    bool prune;
  };
  const Case cases[] = {
      {"too deep", {{"r/a", Type::File, "a"}, {"r/deep/huge", Type::File, big}}, false},
      {"other root", {{"other/huge", Type::File, big}, {"r/a", Type::File, "a"}}, false},
      {"pruned", {{"r/encoder-x.onnx", Type::File, big}, {"r/tokens.txt", Type::File, "t"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(payload_);
    fs::create_directories(payload_);
    ExtractOptions o = rooted(ArchiveFormat::TarGz);
    o.prune = c.prune;
    o.max_decompressed_bytes = 4000;
    auto r = extract(c.entries, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::UnsafeArchive);
    EXPECT_EQ(r.error().message(), "归档内容不安全：解压后体积超过上限（4000 字节）");
    // Entry data comes to 5001 bytes, so 6000 is enough. Headers and padding to 512-byte blocks
    // would bring the tar itself to at least 6656, so they are not part of the count.
    o.max_decompressed_bytes = 6000;
    fs::remove_all(payload_);
    fs::create_directories(payload_);
    EXPECT_TRUE(extract(c.entries, o)) << "the same archive fits a larger cap";
  }
}

TEST_F(ExtractTest, NumberOfEntriesIsCapped) {
  std::vector<TarEntry> entries{{"r", Type::Dir}};
  // Together with the folder entry these make six, exactly the cap below. Folders and skipped
  // files count too, so the seventh entry is refused although it would otherwise be kept.
  for (int i = 0; i < 5; ++i) entries.push_back({"r/skipped/" + std::to_string(i), Type::File, "x"});
  ExtractOptions o = rooted();
  o.max_entries = 6;
  ASSERT_TRUE(extract(entries, o));
  entries.push_back({"r/one-more", Type::File, "x"});
  auto r = extract(entries, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::UnsafeArchive);
  EXPECT_EQ(r.error().message(), "归档内容不安全：归档条目过多（超过 6 个）");
  EXPECT_EQ(ExtractOptions{}.max_entries, 10000u) << "every caller gets a cap";
}

TEST(ExtractOptionsFor, DecompressedCapIsTwiceTheLargerOfArchiveAndKeptBounds) {
  CatalogEntry e;
  e.id = "m";
  // The fields are filled by position: 500 is size_bytes and 300 is max_extracted_bytes. Twice the
  // larger is 1000; once size_bytes is zero, twice 300 gives 600.
  e.archive = ArchiveSpec{"https://example.invalid/m.tar.bz2", ArchiveFormat::TarBz2, "", 500, 300};
  EXPECT_EQ(extract_options_for(e).max_decompressed_bytes, 1000u);
  e.archive->size_bytes = 0;
  EXPECT_EQ(extract_options_for(e).max_decompressed_bytes, 600u);
  EXPECT_EQ(extract_options_for(e).max_extracted_bytes, 300u);
}

// The archive arrives through a pipe, so the test decides how much of it the
// extractor can read: a cancel must be seen inside a skipped entry's data,
// without the rest of the stream.
TEST_F(ExtractTest, CancelIsSeenWhileASkippedEntryDecompresses) {
  // Four MiB of pseudo-random bytes hardly compress, so the archive stays about that long and the
  // 2 MiB sent below ends near its middle. The start value is fixed, so each run has the same
  // data.
  std::string noise(4 << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  const std::string tar = testing::make_tar({{"r/skipped/noise", Type::File, noise}, {"r/a", Type::File, "a"}},
                                            ArchiveFormat::TarGz);
  const fs::path fifo = dir_.path() / "a.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // the reader leaves while data is still on its way
  // Needs a thread of its own: opening a FIFO for reading blocks until a writer opens it, and the
  // other way round. Deferred launch would leave the open below waiting forever.
  auto result = std::async(std::launch::async, [&] { return extract_archive(fifo, rooted(ArchiveFormat::TarGz), payload_, cancel_); });
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A write to a pipe may accept fewer bytes than offered, so this continues from where the last
  // one stopped.
  auto write_some = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      ssize_t w = ::write(fd, tar.data() + from, to - from);
      if (w <= 0) return;
      from += static_cast<std::size_t>(w);
    }
  };
  write_some(0, 1 << 20);  // well into the noise; the reader takes it all before blocking
  cancel_ = true;
  // More data arrives, but far from the end: the extractor must stop on its own.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::size_t sent = 1 << 20;
  const std::size_t stop = 2 << 20;
  bool done = false;
  // Bounds the wait, so an extractor that ignores the flag makes the test fail and not hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (sent < stop) {
      // Fails when the pipe is full or the reader has gone. Neither matters here, since the loop
      // tries again until the result is ready or time runs out.
      ssize_t w = ::write(fd, tar.data() + sent, std::min<std::size_t>(4096, stop - sent));
      if (w > 0) sent += static_cast<std::size_t>(w);
    }
    // Does not wait while there is still data to send; after that it waits 50 ms at a time so as
    // not to spin. The value is settled before the pipe is closed, so a return caused by the end
    // of the stream does not count as a cancel.
    done = result.wait_for(std::chrono::milliseconds(sent < stop ? 0 : 50)) == std::future_status::ready;
  }
  ::close(fd);  // ends the stream either way, so a reader still waiting returns
  auto r = result.get();
  EXPECT_TRUE(done) << "the cancel was not seen before the end of the stream";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Cancelled);
  EXPECT_TRUE(payload_files().empty());
}

TEST_F(ExtractTest, LaterEntryOfTheSameNameWins) {
  ASSERT_TRUE(extract({{"r/t", Type::File, "first"}, {"r/t", Type::File, "second"}}, rooted()));
  EXPECT_EQ(testing::read_file(payload_ / "t"), "second");
}

// Opening the existing name for writing would follow the link and overwrite outside.txt. The link
// itself has to be removed first, so that the new file takes its place.
TEST_F(ExtractTest, LinkPlantedInPayloadIsReplacedNotFollowed) {
  testing::write_file(dir_.path() / "outside.txt", "keep");
  fs::create_symlink(dir_.path() / "outside.txt", payload_ / "tokens.txt");
  ASSERT_TRUE(extract({{"r/tokens.txt", Type::File, "new"}}, rooted()));
  EXPECT_EQ(testing::read_file(dir_.path() / "outside.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(payload_ / "tokens.txt"));
  EXPECT_EQ(testing::read_file(payload_ / "tokens.txt"), "new");
}

// With one root its files land directly in the payload; with two, each keeps its folder. Otherwise
// the two model.bin files would overwrite each other.
TEST_F(ExtractTest, SeveralRootsLandInTheirOwnFolders) {
  ExtractOptions o = rooted(ArchiveFormat::TarGz);
  o.roots = {"en-zh", "zh-en"};
  ASSERT_TRUE(extract({{"en-zh/model.bin", Type::File, "1"}, {"zh-en/model.bin", Type::File, "2"}}, o));
  EXPECT_EQ(testing::read_file(payload_ / "en-zh" / "model.bin"), "1");
  EXPECT_EQ(testing::read_file(payload_ / "zh-en" / "model.bin"), "2");
}

// An empty list of roots does not mean that everything is kept: a.txt at the top level is, and
// d/b.txt is not.
TEST_F(ExtractTest, WithoutRootsOnlyTopLevelFilesAreKept) {
  ExtractOptions o;
  o.format = ArchiveFormat::TarGz;
  ASSERT_TRUE(extract({{"a.txt", Type::File, "a"}, {"d/b.txt", Type::File, "b"}}, o));
  EXPECT_EQ(payload_files(), std::vector<std::string>{"a.txt"});
}

// The format in the options decides how the file is read. A gzip archive is not recognized and
// unpacked when the options say bzip2.
TEST_F(ExtractTest, OtherCompressionThanTheCatalogsIsAnExtractError) {
  testing::write_file(dir_.path() / "a.part", testing::make_tar({{"r/a", Type::File, "a"}}, ArchiveFormat::TarGz));
  auto r = extract_archive(dir_.path() / "a.part", rooted(ArchiveFormat::TarBz2), payload_, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Extract);
}

TEST_F(ExtractTest, UncompressedTarIsRefused) {
  // The bzip2 stream's tar, decompressed: a plain tar where the catalog names bzip2.
  const std::string compressed = testing::make_tar({{"r/a", Type::File, "a"}}, ArchiveFormat::TarBz2);
  archive* a = archive_read_new();
  archive_read_support_filter_bzip2(a);
  // The raw format presents the decompressed stream as a single entry, so what is read from it is
  // the tar file itself and not the file packed inside.
  archive_read_support_format_raw(a);
  archive_read_open_memory(a, compressed.data(), compressed.size());
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  std::string plain(1 << 16, '\0');
  // The buffer is larger than this small tar, so one read takes it whole, and the string is then
  // cut to the length returned.
  plain.resize(static_cast<std::size_t>(archive_read_data(a, plain.data(), plain.size())));
  archive_read_free(a);
  testing::write_file(dir_.path() / "a.part", plain);
  auto r = extract_archive(dir_.path() / "a.part", rooted(ArchiveFormat::TarBz2), payload_, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解压失败：归档不是 bzip2 压缩格式");
  EXPECT_TRUE(payload_files().empty());
}

TEST_F(ExtractTest, CancelStopsBeforeTheNextEntry) {
  cancel_ = true;
  auto r = extract({{"r/a", Type::File, "a"}}, rooted());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelErrorKind::Cancelled);
  EXPECT_TRUE(payload_files().empty());
}

TEST_F(ExtractTest, EntryWithoutArchiveRecordIsRefused) {
  CatalogEntry e;
  e.id = "x";
  // No a.part was written in this test, so the message shows that the missing archive record is
  // noticed before the file is needed.
  auto r = extract_model_archive(e, dir_.path() / "a.part", payload_, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "x 没有归档信息");
}

}  // namespace
}  // namespace models
