/*
 * Tests the channel pair from make_channel: values arrive in send order, recv returns empty once
 * every Sender is gone and the queue is drained, send fails after the Receiver is dropped or
 * closed, and Sender copies keep the channel open.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace qh::core {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenSendersGone) {
  auto [tx, rx] = make_channel<int>();
  // The Sender moves into the thread, so the thread's end drops the last one.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 1000; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  producer.join();
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, SendFailsOnceReceiverDropped) {
  auto ch = make_channel<int>();
  Sender<int> tx = ch.first;
  { auto rx = std::move(ch.second); }
  // The receiver moved into the block was destroyed at its closing brace, so send reports failure.
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, CloseHandsBackWhatWaitedAndRefusesLaterSends) {
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.close(), (std::deque<int>{1, 2}));
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, TryRecvDoesNotBlockAndCopiesKeepChannelOpen) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  {
    // The copy sends and is dropped, and the original tx alone still keeps the channel open.
    Sender<int> copy = tx;
    copy.send(7);
  }
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_EQ(rx.try_recv(), 7);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(1)).has_value());
}

}  // namespace
}  // namespace qh::core
