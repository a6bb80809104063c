/*
 * Pins down what the channel promises. Values come out in the order sent, closing refuses new
 * sends but keeps queued values deliverable, and a full bounded channel either holds the sender
 * back or gives up its oldest value. Two tests add threads, for a send that may block and for
 * several producers at once. The last one covers the endpoint pair, where the channel closes as
 * its senders or its receiver go away.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/thread.h"

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsAfterCloseWhenDrained) {
  base::Channel<int> ch;
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, TimedReceiveTellsTimeOutFromClose) {
  base::Channel<int> ch;
  std::optional<int> v;
  EXPECT_EQ(ch.recv_for(1ms, v), base::RecvStatus::TimedOut);
  ch.send(7);
  EXPECT_EQ(ch.recv_for(1ms, v), base::RecvStatus::Value);
  EXPECT_EQ(v, 7);
  ch.close();
  EXPECT_EQ(ch.recv_for(1h, v), base::RecvStatus::Closed);
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseReleasesIt) {
  base::Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  EXPECT_FALSE(ch.try_send(2));
  bool sent = true;
  base::NamedThread t("ch-sender", [&] { sent = ch.send(2); });
  // The one slot still holds 1, so the send of 2 fails whether it was already waiting or starts
  // after this close.
  ch.close();
  t.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(), 1);
}

TEST(Channel, ManyProducersLoseNothing) {
  base::Channel<int> ch(8);
  constexpr int kPer = 2000;
  std::vector<base::NamedThread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back("producer", [&] {
      for (int i = 0; i < kPer; ++i) ch.send(1);
    });
  }
  long total = 0;
  base::NamedThread consumer("consumer", [&] {
    while (auto v = ch.recv()) total += *v;
  });
  // The producers must be joined before the close, or their remaining sends would be refused and
  // the total would fall short of 8000.
  producers.clear();  // joins
  ch.close();
  consumer.join();
  EXPECT_EQ(total, 4 * kPer);
}

TEST(Channel, EvictingSendDropsTheOldestWhenFullAndRefusesOnceClosed) {
  base::Channel<int> ch(2);
  EXPECT_EQ(ch.send_evicting(1), std::nullopt);
  EXPECT_EQ(ch.send_evicting(2), std::nullopt);
  EXPECT_EQ(ch.send_evicting(3), 1);  // full: the oldest made room
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 3);
  ch.close();
  EXPECT_EQ(ch.send_evicting(4), 4);  // closed: the new one did not stay
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, EndpointsCloseWithTheReceiverOrTheLastSender) {
  auto [tx, rx] = base::make_channel<int>();
  {
    auto copy = tx;  // a second sender
    ASSERT_TRUE(copy.send(1));
  }
  std::optional<int> v;
  EXPECT_EQ(rx.recv_for(1ms, v), base::RecvStatus::Value);
  EXPECT_EQ(rx.recv_for(1ms, v), base::RecvStatus::TimedOut);  // tx still there
  ASSERT_TRUE(tx.send(2));
  // The copy went with its scope above, so this gives up the last sender and closes the channel.
  tx.reset();
  EXPECT_EQ(rx.recv_for(1h, v), base::RecvStatus::Value);  // what was sent stays deliverable
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(rx.recv_for(1h, v), base::RecvStatus::Closed);

  auto [tx2, rx2] = base::make_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(3));  // the waiter gave up
}
