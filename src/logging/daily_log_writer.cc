#include "logging/internal/daily_log_writer.h"

#include "logging/log.h"

namespace logging {

DailyLogWriter::DailyLogWriter(std::filesystem::path folder, std::shared_ptr<base::Clock> clock,
                               std::size_t capacity)
    : folder_(std::move(folder)), clock_(std::move(clock)), lines_(capacity) {}

tl::expected<std::unique_ptr<DailyLogWriter>, std::error_code> DailyLogWriter::open(
    std::filesystem::path folder, std::shared_ptr<base::Clock> clock, std::size_t capacity) {
  std::unique_ptr<DailyLogWriter> w(new DailyLogWriter(std::move(folder), std::move(clock), capacity));
  if (auto ec = w->open_for(w->clock_->wall_now())) return tl::unexpected(ec);
  w->thread_ = base::NamedThread("log-writer", [p = w.get()] { p->run(); }, [p = w.get()](std::string_view) {
    // Nobody may wait for lines that will never be written.
    std::lock_guard lock(p->mutex_);
    p->stopped_ = true;
    p->written_.notify_all();
  });
  return w;
}

DailyLogWriter::~DailyLogWriter() {
  lines_.close();
  thread_.join();
}

std::error_code DailyLogWriter::open_for(std::chrono::system_clock::time_point t) {
  std::string name = daily_log_file_name(t);
  if (fd_ && name == file_name_) return {};
  // Never through a link someone placed in the folder (Append does not follow one).
  auto fd = base::open_file(folder_ / name, base::OpenFor::Append, 0600);
  if (!fd) return fd.error();
  fd_ = std::move(*fd);
  file_name_ = std::move(name);
  return {};
}

bool DailyLogWriter::push(std::string line) {
  // Counted before it is queued, so a flush never sees it written before it was pushed.
  std::lock_guard lock(mutex_);
  if (!lines_.try_send(std::move(line))) {
    ++dropped_;
    return false;
  }
  ++pushed_;
  return true;
}

void DailyLogWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  written_.wait(lock, [&] { return done_ >= target || stopped_; });
}

std::uint64_t DailyLogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyLogWriter::run() {
  while (auto first = lines_.recv()) {
    std::deque<std::string> batch = lines_.drain();
    batch.push_front(std::move(*first));
    for (auto& line : batch) {
      // The day is that of the write, so the first line after midnight UTC
      // starts the new file. A file that cannot be opened keeps the old one.
      open_for(clock_->wall_now());
      // A full disk drops the line; nobody waits for it.
      if (fd_) (void)base::write_all(fd_.get(), line);
    }
    {
      std::lock_guard lock(mutex_);
      done_ += batch.size();
    }
    written_.notify_all();
  }
}

}  // namespace logging
