/*
 * Appends log lines to one file per UTC day from a background thread. Callers put lines in a
 * bounded queue under the mutex; the thread swaps the whole queue out and writes it with the mutex
 * released, so a slow disk does not hold callers up. Counters of accepted and finished lines let a
 * flush wait for its own share. The file descriptor and name need no lock: after the thread starts
 * only it uses them, until the destructor has joined it.
 */
#include "internal/daily_log_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "log.h"

namespace settings {

DailyLogWriter::DailyLogWriter(std::filesystem::path folder, Clock clock, std::size_t capacity)
    : folder_(std::move(folder)), clock_(std::move(clock)), capacity_(capacity) {}

tl::expected<std::unique_ptr<DailyLogWriter>, std::error_code> DailyLogWriter::open(std::filesystem::path folder,
                                                                                   Clock clock, std::size_t capacity) {
  std::unique_ptr<DailyLogWriter> w(new DailyLogWriter(std::move(folder), std::move(clock), capacity));
  // The first file is opened before the thread exists, so a failure reaches the caller as an error
  // code.
  if (auto ec = w->open_for(w->clock_())) return tl::unexpected(ec);
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

DailyLogWriter::~DailyLogWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so the thread cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::error_code DailyLogWriter::open_for(std::chrono::system_clock::time_point t) {
  std::string name = daily_log_file_name(t);
  if (fd_ >= 0 && name == file_name_) return {};
  // Never through a link someone placed in the folder.
  int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  // The old file is closed only once the new one is open. After a failure file_name_ is unchanged,
  // so the next line tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  file_name_ = std::move(name);
  return {};
}

bool DailyLogWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    // Counts accepted lines only; a dropped line must not raise the target flush waits for.
    ++pushed_;
  }
  wake_.notify_one();
  return true;
}

void DailyLogWriter::flush() {
  std::unique_lock lock(mutex_);
  // Fixed at entry, so lines pushed during the wait do not prolong it.
  const std::uint64_t target = pushed_;
  written_.wait(lock, [&] { return done_ >= target || !thread_.joinable(); });
}

std::uint64_t DailyLogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void DailyLogWriter::run() {
  os::set_thread_name("log-writer");
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping alone does not end the loop: lines still queued are written first.
      if (queue_.empty() && stop_) return;
      batch.swap(queue_);
    }
    for (auto& line : batch) {
      // The day is that of the write, so the first line after midnight UTC
      // starts the new file. A file that cannot be opened keeps the old one.
      open_for(clock_());
      std::string_view rest = line;
      while (!rest.empty() && fd_ >= 0) {
        ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a full disk drops the line; nobody waits for it
        // write may take only part of a line; the loop goes on with the remainder.
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Counts lines whose write failed too, otherwise flush would wait for them forever.
      done_ += batch.size();
    }
    batch.clear();
    written_.notify_all();
  }
}

}  // namespace settings
