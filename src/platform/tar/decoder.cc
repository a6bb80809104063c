// The archive's decompressor (see internal/decoder.h).

#include "platform/tar/internal/decoder.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "base/file_write.h"

namespace tar::detail {
namespace {

// Size of both buffers, and so the largest block one next() call can return.
constexpr std::size_t kBlockBytes = 65536;

}  // namespace

// One member (gzip) or stream (bzip2) at a time.
struct Decoder::Codec {
  enum class Status { Ok, End, Failed };

  explicit Codec(Compression c) : gzip(c == Compression::Gzip) {}
  ~Codec() { stop(); }

  bool start() {
    // 15 is zlib's largest window; adding 16 makes it accept only the gzip wrapper. The bzip2
    // zeros mean no diagnostics and the faster, larger-memory algorithm.
    live = gzip ? inflateInit2(&z, 15 + 16) == Z_OK : BZ2_bzDecompressInit(&b, 0, 0) == BZ_OK;
    return live;
  }
  // `live` makes this harmless to repeat: next() stops the codec at a member's end and the
  // destructor calls it again.
  void stop() {
    if (!live) return;
    if (gzip) inflateEnd(&z);
    else BZ2_bzDecompressEnd(&b);
    live = false;
  }

  Status step(const char* in, std::size_t in_n, std::size_t& used, char* out, std::size_t out_n, std::size_t& made,
              std::string& words) {
    if (gzip) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
      z.avail_in = static_cast<uInt>(in_n);
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = static_cast<uInt>(out_n);
      const int r = inflate(&z, Z_NO_FLUSH);
      used = in_n - z.avail_in;
      made = out_n - z.avail_out;
      if (r == Z_STREAM_END) return Status::End;
      // Z_BUF_ERROR only says that no progress was possible with these buffers; the stream stays
      // usable once next() brings more input.
      if (r == Z_OK || r == Z_BUF_ERROR) return Status::Ok;
      words = r == Z_MEM_ERROR ? "out of memory" : z.msg ? z.msg : "gzip 数据损坏";
      return Status::Failed;
    }
    b.next_in = const_cast<char*>(in);
    b.avail_in = static_cast<unsigned>(in_n);
    b.next_out = out;
    b.avail_out = static_cast<unsigned>(out_n);
    const int r = BZ2_bzDecompress(&b);
    used = in_n - b.avail_in;
    made = out_n - b.avail_out;
    if (r == BZ_STREAM_END) return Status::End;
    if (r == BZ_OK) return Status::Ok;
    words = r == BZ_MEM_ERROR ? "out of memory" : "bzip2 数据损坏";
    return Status::Failed;
  }

  bool gzip;
  bool live = false;
  z_stream z{};
  bz_stream b{};
};

Decoder::Decoder(int fd, Compression compression, std::uint64_t stream_cap)
    : fd_(fd),
      compression_(compression),
      cap_(stream_cap),
      in_(kBlockBytes),
      out_(kBlockBytes),
      codec_(std::make_unique<Codec>(compression)) {}

// Defined here because unique_ptr needs the complete Codec to delete it, and the header only
// declares it.
Decoder::~Decoder() = default;

// Makes at least that many unread bytes available in one piece from in_at_; the request must fit
// the buffer. On false, failure_ tells a read error (set) from plain end of file (unset).
bool Decoder::fill(std::size_t at_least) {
  if (in_end_ - in_at_ >= at_least) return true;
  // With 3 bytes left at offset 65533 and 4 needed for a bzip2 header, the 3 move to the front and
  // the read appends behind them.
  std::memmove(in_.data(), in_.data() + in_at_, in_end_ - in_at_);
  in_end_ -= in_at_;
  in_at_ = 0;
  while (!eof_ && in_end_ < at_least) {
    auto n = base::read_some(fd_, in_.data() + in_end_, in_.size() - in_end_);
    if (!n) {
      fail(n.error().message());
      return false;
    }
    if (*n == 0) eof_ = true;
    in_end_ += *n;
  }
  return in_end_ >= at_least;
}

// Reads up to 4 bytes without a length check, so fill() must have succeeded for the header's size
// first.
bool Decoder::at_member_start() const {
  const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + in_at_);
  if (compression_ == Compression::Gzip) return p[0] == 0x1f && p[1] == 0x8b;
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// Must run before next(), since it starts the codec. The header is only looked at, not consumed,
// because the decompressor has to see it too.
bool Decoder::starts_right() {
  const std::size_t magic = compression_ == Compression::Gzip ? 2 : 4;
  return fill(magic) && at_member_start() && codec_->start();
}

long Decoder::fail(std::string words) {
  Error e;
  e.decoding = true;
  e.detail = std::move(words);
  failure_ = std::move(e);
  return -1;
}

// Loops because a step may consume input, such as a header, without producing output. The block
// lies in out_ and is overwritten by the next call.
long Decoder::next(const void** out) {
  const std::size_t magic = compression_ == Compression::Gzip ? 2 : 4;
  for (;;) {
    if (ended_) return 0;
    // ended_ is set only after a completed member, so running out of input here means a truncated
    // stream. A read error already recorded by fill() is kept.
    if (in_at_ == in_end_ && !fill(1)) return failure_ ? -1 : fail("unexpected end of file");
    std::size_t used = 0;
    std::size_t made = 0;
    std::string words;
    const auto status = codec_->step(in_.data() + in_at_, in_end_ - in_at_, used, out_.data(), out_.size(), made, words);
    in_at_ += used;
    if (status == Codec::Status::Failed) return fail(std::move(words));
    if (status == Codec::Status::End) {
      codec_->stop();
      // Another member may follow; anything else after the last one is ignored.
      if (fill(magic) && at_member_start()) {
        if (!codec_->start()) return fail("out of memory");
      } else if (failure_) {
        return -1;
      } else {
        // Output made by this last step is still returned below; the following call answers 0.
        ended_ = true;
      }
    }
    if (made > 0) {
      total_ += made;
      // The total runs across all members, and a cap of 0 means none. With a cap of 100000 and two
      // full blocks, the second raises the total to 131072 and is withheld; reaching the cap
      // exactly is allowed.
      if (cap_ != 0 && total_ > cap_) {
        Error e;
        e.fault = Fault::TooLarge;
        e.limit = cap_;
        failure_ = std::move(e);
        return -1;
      }
      *out = out_.data();
      return static_cast<long>(made);
    }
  }
}

}  // namespace tar::detail
