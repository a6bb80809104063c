#pragma once
// The log file's writer: lines are queued by any thread and written by one
// named thread to <folder>/quillmere.log.<UTC date of the write>; a new day's
// first line opens the next file. The clock is injected so tests can cross
// midnight without waiting for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/file_write.h"
#include "base/thread.h"

namespace logging {

class DailyLogWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  // Opens the current day's file (so a folder we cannot write to is reported
  // now) and starts the thread "log-writer".
  static tl::expected<std::unique_ptr<DailyLogWriter>, std::error_code> open(std::filesystem::path folder,
                                                                            std::shared_ptr<base::Clock> clock,
                                                                            std::size_t capacity = kDefaultCapacity);
  ~DailyLogWriter();  // writes what is queued, then joins
  DailyLogWriter(const DailyLogWriter&) = delete;
  DailyLogWriter& operator=(const DailyLogWriter&) = delete;

  // Queues one line (with its line feed). False when the queue is full: the
  // line is dropped rather than making the caller wait.
  bool push(std::string line);
  // Returns once every line queued before the call is in the file.
  void flush();
  std::uint64_t dropped() const;

 private:
  DailyLogWriter(std::filesystem::path folder, std::shared_ptr<base::Clock> clock, std::size_t capacity);
  std::error_code open_for(std::chrono::system_clock::time_point t);
  void run();

  const std::filesystem::path folder_;
  const std::shared_ptr<base::Clock> clock_;  // its wall time names the file
  base::UniqueFd fd_;      // writer thread only (after open)
  std::string file_name_;  // of fd_

  base::Channel<std::string> lines_;  // bounded: a full queue drops
  mutable std::mutex mutex_;          // the counts below
  std::condition_variable written_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopped_ = false;
  base::NamedThread thread_;  // last: starts after the members above exist
};

}  // namespace logging
