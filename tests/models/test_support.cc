/*
 * Gives the model tests their raw material: files on disk, a digest in the form a checksum is
 * written, and compressed tar archives that never touch the disk. The functions share no state and
 * can be called in any order. A typical path runs from a list of TarEntry through make_tar to a
 * string, which sha256_hex can digest and write_file can store. The archive code leans on
 * libarchive's own order: format and filter first, then open, then header and data for each entry,
 * and close last.
 */
#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <strings.h>
#include <unistd.h>

namespace models::testing {

void write_file(const fs::path& path, std::string_view data) {
  // Missing parent folders are made first, so a caller can name a nested path straight away; a
  // file already there is replaced, not appended to.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so the byte 0xa7 becomes "a7" and a 32-byte digest becomes 64
    // characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string make_tar(const std::vector<TarEntry>& entries, ArchiveFormat format) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
  else archive_write_add_filter_bzip2(a);
  // A value of 1 turns off the zero padding of the last output block, so the string ends where the
  // compressed stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  // The callback appends to `out` through the user pointer, so `out` must stay in place until the
  // archive is closed. Returning n reports that the whole block was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.mode);
    // A fixed time keeps the headers independent of when the test runs.
    archive_entry_set_mtime(en, 1700000000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Type::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // A hard link is a regular file with a link target and size 0, so no body follows its
        // header.
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.link.c_str());
        archive_entry_set_size(en, 0);
        break;
      case TarEntry::Type::Char:
        archive_entry_set_filetype(en, AE_IFCHR);
        archive_entry_set_rdev(en, makedev(1, 3));
        break;
      case TarEntry::Type::Block:
        archive_entry_set_filetype(en, AE_IFBLK);
        archive_entry_set_rdev(en, makedev(7, 0));
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
    }
    archive_write_header(a, en);
    // Only a File has a body; `data` set on another type is ignored. The size was recorded before
    // the header was written, and the body must match it.
    if (e.type == TarEntry::Type::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing pushes the buffered tail and the end of the compressed stream through the callback, so
  // it has to come before `out` is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace models::testing
