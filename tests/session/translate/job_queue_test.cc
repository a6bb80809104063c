/*
 * Checks a bounded first-in, first-out job queue shared by producer and consumer threads. push
 * hands back the job that found no place, or nothing if all fit; pop waits for a job and returns
 * nothing once the queue is closed and drained. An open, empty queue blocks pop, so the tests
 * close it before expecting the end.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "session/translate/translate.h"

namespace {

using translate::JobQueue;
using translate::TranslationJob;

TranslationJob job(int n) { return {"seg-" + std::to_string(n), "text " + std::to_string(n)}; }

TEST(JobQueue, FullQueueDropsTheOldestJob) {
  JobQueue q(32);
  for (int i = 1; i <= 32; ++i) EXPECT_FALSE(q.push(job(i)).has_value());
  auto dropped = q.push(job(33));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, job(1));
  q.close();
  for (int i = 2; i <= 33; ++i) EXPECT_EQ(q.pop(), job(i));
  EXPECT_FALSE(q.pop().has_value());
}

TEST(JobQueue, ClosedQueueHandsOutWhatWaitsAndRefusesNewJobs) {
  JobQueue q(4);
  q.push(job(1));
  q.push(job(2));
  q.close();
  q.close();  // harmless
  // Here the returned job is the new one, refused, not the oldest one pushed out.
  EXPECT_EQ(q.push(job(3)), job(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(), job(1));
  EXPECT_EQ(q.pop(), job(2));
  EXPECT_FALSE(q.pop().has_value());
}

TEST(JobQueue, ClearDropsWaitingJobsAndKeepsTheQueueOpen) {
  JobQueue q(32);
  for (int i = 1; i <= 5; ++i) q.push(job(i));
  EXPECT_EQ(q.clear(), 5u);
  EXPECT_EQ(q.size(), 0u);
  // A pop waiting across the clear gets the next push, not a stale job.
  auto popped = std::async(std::launch::async, [&] { return q.pop(); });
  // The other thread may or may not be waiting yet; the outcome is the same.
  EXPECT_EQ(q.clear(), 0u);
  q.push(job(6));
  EXPECT_EQ(popped.get(), job(6));
}

TEST(JobQueue, WaitingPopEndsWithCloseWhenEmpty) {
  JobQueue q(32);
  auto a = std::async(std::launch::async, [&] { return q.pop(); });
  auto b = std::async(std::launch::async, [&] { return q.pop(); });
  q.close();  // wakes every waiter
  EXPECT_FALSE(a.get().has_value());
  EXPECT_FALSE(b.get().has_value());
}

TEST(JobQueue, ProducerAndConsumerOnTwoThreadsLoseNothingBelowCapacity) {
  JobQueue q(1000);
  std::vector<TranslationJob> got;
  std::thread consumer([&] {
    while (auto j = q.pop()) got.push_back(*j);
  });
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(q.push(job(i)).has_value());
  q.close();
  // got is filled without a lock, so it may be read only after the join.
  consumer.join();
  ASSERT_EQ(got.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], job(i));
}

}  // namespace
