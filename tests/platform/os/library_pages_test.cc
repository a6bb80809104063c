/*
 * Checks how the read-only mappings of one named file are picked from the process's memory map and
 * how their pages are given back to the kernel. The first test feeds made-up map text to the
 * selection alone. The second maps a real file, loads its pages, releases them by file name and
 * compares the resident size before and after.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/os.h"

namespace {

TEST(OsLibraryPages, OnlyUnwritableMappingsOfTheNamedFileAreChosen) {
  // Kept are the readable, unwritable mappings whose file name starts with the wanted one, even
  // with a version suffix, a space in the path or a "(deleted)" mark. Left out are the writable
  // and the unreadable mapping, a folder that merely contains the name, a bracketed label, a line
  // without a path, a malformed line and the shorter libonnx.so.
  const std::string maps =
      "7f0000000000-7f0000001000 r--p 00000000 fe:00 11   /opt/app/lib/libonnxruntime.so\n"
      "7f0000001000-7f0000003000 r-xp 00001000 fe:00 11   /opt/app/lib/libonnxruntime.so\n"
      "7f0000003000-7f0000004000 rw-p 00003000 fe:00 11   /opt/app/lib/libonnxruntime.so\n"
      "7f0000004000-7f0000005000 ---p 00004000 fe:00 11   /opt/app/lib/libonnxruntime.so\n"
      "7f0000005000-7f0000006000 r--p 00000000 fe:00 12   /opt/libonnxruntime.so.d/other.so\n"
      "7f0000006000-7f0000007000 r-xp 00000000 fe:00 13   /opt/my libs/libonnxruntime.so.1.17 (deleted)\n"
      "7f0000007000-7f0000008000 r--p 00000000 00:00 0    [libonnxruntime.so]\n"
      "7f0000008000-7f0000009000 rw-p 00000000 00:00 0 \n"
      "garbage line\n"
      "7f0000009000-7f000000a000 r-xp 00000000 fe:00 14   /usr/lib/libonnx.so";
  // The first two ranges touch at 0x7f0000001000 but stay separate entries, in map order.
  const std::vector<os::AddressRange> want = {
      {0x7f0000000000, 0x7f0000001000}, {0x7f0000001000, 0x7f0000003000}, {0x7f0000006000, 0x7f0000007000}};
  EXPECT_EQ(os::read_only_file_ranges(maps, "libonnxruntime.so"), want);
  EXPECT_TRUE(os::read_only_file_ranges(maps, "libsherpa").empty());
  EXPECT_TRUE(os::read_only_file_ranges("", "libonnxruntime.so").empty());
}

// Returns the resident size, in kB, of the mapping that holds the address, or -1 if none is found.
// Each header line in smaps sets whether the address lies inside, and the first Rss line under the
// matching header gives the answer.
long resident_kb(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  const auto addr = reinterpret_cast<std::uintptr_t>(at);
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(' ') > line.find('-')) {
      in = addr >= begin && addr < end;
    } else if (in && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(OsLibraryPages, ReleasedPagesLeaveTheProcessAndReadBackIntact) {
  // A file only this process maps, flushed so that its pages are clean: the
  // kernel can take every one and read it back from the disk.
  const std::string name = "qm-release-pages-" + std::to_string(::getpid());
  const auto path = std::filesystem::temp_directory_path() / name;
  std::string bytes(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide a 4096-byte page, so neighbouring
  // pages differ and a page read back from the wrong place would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(os::write_file_synced(path, bytes));
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, ::fileno(f), 0);
  std::fclose(f);
  ASSERT_NE(map, MAP_FAILED);
  // Volatile keeps the compiler from dropping the reads, whose purpose is to load the pages.
  const auto* p = static_cast<const volatile char*>(map);
  long sum = 0;
  // One read per 4096 bytes brings in each of the 256 pages, which gives the 1024 kB expected
  // below.
  for (std::size_t i = 0; i < bytes.size(); i += 4096) sum += p[i];
  ASSERT_GT(sum, -1);
  ASSERT_EQ(resident_kb(map), 1024);

  EXPECT_EQ(os::release_read_only_pages(name), 1u);
  EXPECT_LT(resident_kb(map), 1024);
  // This comparison has to come after the size check, since reading the bytes loads the pages
  // again.
  EXPECT_EQ(std::string(static_cast<const char*>(map), bytes.size()), bytes);

  ::munmap(map, bytes.size());
  std::filesystem::remove(path);
}

}  // namespace
