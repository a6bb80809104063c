/*
 * Checks the named thread: the system sees a shortened name, logs get the full one, an escaping
 * exception is logged and handed to a callback, and the chosen stack size takes effect. The thread
 * bodies write into the test's locals by reference, and the tests read these after join, so plain
 * variables need no lock.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log_sink.h"

TEST(NamedThread, OsNameIsCutAt15BytesOnACharacterBoundary) {
  struct Case {
    std::string full, os;
  };
  // The Chinese name has 19 bytes. Four characters and the hyphen make 13, and a fifth would end
  // at 16, so the cut falls at 13.
  const Case cases[] = {
      {"audio-worker", "audio-worker"},
      {"session-teardown", "session-teardow"},
      {"translate-worker", "translate-worke"},
      {"会话-事件线程", "会话-事件"},  // 3-byte characters: 15 would split one
  };
  for (const auto& c : cases) EXPECT_EQ(base::os_thread_name(c.full), c.os) << c.full;
}

TEST(NamedThread, RunsNamedAndKeepsTheFullNameForLogs) {
  std::string full, os(32, '\0');
  base::NamedThread t("session-teardown", [&] {
    full = base::current_thread_name();
    pthread_getname_np(pthread_self(), os.data(), os.size());
  });
  t.join();
  EXPECT_EQ(full, "session-teardown");
  // The buffer is still 32 bytes long; c_str() ends the text at the first NUL.
  EXPECT_EQ(std::string(os.c_str()), "session-teardow");
}

TEST(NamedThread, EscapingExceptionIsLoggedAndHandedToTheOwner) {
  std::vector<std::string> logged;
  base::set_log_sink([&](base::LogLevel, std::string_view target, std::string_view msg) {
    logged.emplace_back(std::string(target) + " " + std::string(msg));
  });
  std::string why;
  base::NamedThread t("doomed", [] { throw std::runtime_error("boom"); },
                     [&](std::string_view w) { why = std::string(w); });
  t.join();
  // The sink refers to a local vector, so it is removed before the first ASSERT that could leave
  // the test.
  base::set_log_sink({});
  EXPECT_EQ(why, "boom");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("app_lib::thread"), std::string::npos);
  EXPECT_NE(logged[0].find("doomed"), std::string::npos);
  EXPECT_NE(logged[0].find("boom"), std::string::npos);
}

TEST(NamedThread, ChosenStackSizeIsUsed) {
  std::size_t size = 0;
  base::NamedThread t("big-stack", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }, {}, {.stack_bytes = 8u << 20});
  t.join();
  EXPECT_GE(size, 8u << 20);
}

TEST(NamedThread, MoveAssignJoinsTheOldThreadAndJoinTwiceIsHarmless) {
  std::atomic<int> ran{0};
  base::NamedThread t("one", [&] { ++ran; });
  // A std::thread would end the program if assigned to while joinable; this one waits for "one" to
  // finish first.
  t = base::NamedThread("two", [&] { ++ran; });
  t.join();
  t.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(t.joinable());
}
