#pragma once
// Tar streams holding one sparse member, written byte by byte because the
// archive writer the other fixtures use cannot produce the old GNU form:
// a member of `real_size` bytes that stores a single byte at its end, the
// rest a hole that a reader fills with zeros.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <zlib.h>

namespace update::testing {

enum class SparseKind { Gnu, Pax };

namespace sparse_detail {

inline void put(std::string& block, std::size_t at, std::string_view text) { block.replace(at, text.size(), text); }

inline std::string octal(std::uint64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(n));
  return buf;
}

inline std::string header(std::string_view name, char type, std::uint64_t size, bool gnu_magic) {
  std::string h(512, '\0');
  put(h, 0, name);
  put(h, 100, octal(0644, 8));
  put(h, 108, octal(0, 8));
  put(h, 116, octal(0, 8));
  put(h, 124, octal(size, 12));
  put(h, 136, octal(1700000000, 12));
  h[156] = type;
  put(h, 257, gnu_magic ? std::string_view("ustar  \0", 8) : std::string_view("ustar\0" "00", 8));
  return h;
}

inline void seal(std::string& h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  put(h, 148, std::string_view(buf, 6));
  h[154] = '\0';
  h[155] = ' ';
}

inline std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

inline std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace sparse_detail

// The tar stream (not compressed): the sparse member `name`, then the end blocks.
inline std::string sparse_tar(SparseKind kind, std::string_view name, std::uint64_t real_size) {
  using namespace sparse_detail;
  std::string out;
  const std::string data = "z";
  if (kind == SparseKind::Gnu) {
    std::string h = header(name, 'S', data.size(), true);
    put(h, 386, octal(real_size - 1, 12));  // the first (only) stored run: its offset
    put(h, 398, octal(data.size(), 12));    // and its length
    put(h, 483, octal(real_size, 12));
    seal(h);
    out += h + padded(data);
  } else {
    // GNU's PAX form 1.0: the map sits before the data in the member's own body.
    const std::string records = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                                pax_record("GNU.sparse.name", name) +
                                pax_record("GNU.sparse.realsize", std::to_string(real_size));
    std::string x = header("./PaxHeaders/x", 'x', records.size(), false);
    seal(x);
    const std::string map = padded("1\n" + std::to_string(real_size - 1) + "\n" + std::to_string(data.size()) + "\n");
    std::string h = header("GNUSparseFile.0/" + std::string(name), '0', map.size() + data.size(), false);
    seal(h);
    out += x + padded(records) + h + map + padded(data);
  }
  out += std::string(1024, '\0');
  return out;
}

// A gzip stream of `plain`, as update packages are compressed.
inline std::string gzip(std::string_view plain) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace update::testing
