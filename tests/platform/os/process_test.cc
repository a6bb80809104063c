#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/os/os.h"

using namespace std::chrono_literals;

TEST(OsProcess, AgeCountsFromTheProcessStart) {
  // A process just started is young: a wrong field or unit reads as the
  // machine's uptime or as nothing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto age = os::process_age();
    long long ms = age ? age->count() : -1;
    (void)!::write(fds[1], &ms, sizeof ms);
    ::_exit(0);
  }
  long long child_ms = -2;
  ASSERT_EQ(::read(fds[0], &child_ms, sizeof child_ms), static_cast<ssize_t>(sizeof child_ms));
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_GE(child_ms, 0);
  EXPECT_LT(child_ms, 5000);

  // It grows with the monotonic clock (to the kernel's 10 ms tick).
  auto before = os::process_age();
  ASSERT_TRUE(before);
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 100ms) {
  }
  auto after = os::process_age();
  ASSERT_TRUE(after);
  EXPECT_GE(*after - *before, 80ms);
}
