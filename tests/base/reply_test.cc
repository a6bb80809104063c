/*
 * Checks the one-time answer between two threads: the waiting half gets the first value sent, a
 * time-out, or word that the answering half is gone.
 */
#include "base/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "base/thread.h"

using namespace std::chrono_literals;

TEST(Reply, DeliversAcrossThreads) {
  auto [answer, reply] = base::make_reply<std::string>();
  base::NamedThread t("answerer", [a = std::move(answer)]() mutable { a.send("done"); });
  auto r = reply.wait_for(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");
}

TEST(Reply, TimesOutWhenNoAnswerYet) {
  auto [answer, reply] = base::make_reply<int>();
  auto r = reply.wait_for(1ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::ReplyError::TimedOut);
  answer.send(1);
  // A time-out does not use up the reply; an answer sent later still arrives.
  EXPECT_EQ(reply.wait_for(1ms).value(), 1);
}

TEST(Reply, DroppedAnswerWakesTheWaiterAtOnce) {
  auto [answer, reply] = base::make_reply<int>();
  { auto gone = std::move(answer); }
  // The drop has to end this wait, as the hour's limit would hang the test.
  auto r = reply.wait_for(1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::ReplyError::Dropped);
}

TEST(Reply, OnlyTheFirstAnswerCounts) {
  auto [answer, reply] = base::make_reply<int>();
  answer.send(1);
  answer.send(2);
  EXPECT_EQ(reply.wait().value(), 1);
}
