/*
 * Runs the channel between real threads: a send must block until its value is taken, and values
 * from concurrent senders must arrive exactly once.
 */
#include "shared/platform/text/channel.h"

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using namespace std::chrono_literals;

TEST(Channel, SendWaitsForTheReceiver) {
  platform::Channel<std::string> ch;
  EXPECT_FALSE(ch.Receive(1ms).has_value());
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send("level");
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), "level");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, EveryValueArrivesOnce) {
  platform::Channel<int> ch;
  constexpr int kSenders = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&ch, s] {
      // The values are distinct, 0 to 199; sender 2, for example, sends 100 to 149.
      for (int i = 0; i < kEach; ++i) ch.Send(s * kEach + i);
    });
  }
  std::multiset<int> got;
  // Everything is received before the joins: a sender still waiting in Send would never finish.
  for (int i = 0; i < kSenders * kEach; ++i) got.insert(ch.Receive());
  for (auto& t : senders) t.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kSenders * kEach));
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
  EXPECT_FALSE(ch.Receive(0ms).has_value());
}

}  // namespace
