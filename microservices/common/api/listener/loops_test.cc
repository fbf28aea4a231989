#include "microservices/common/api/listener/loops.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rest {
namespace {

class Waiter final : public SlotWaiter {
 public:
  Waiter(std::string name, std::vector<std::string>* granted)
      : name_(std::move(name)), granted_(granted) {}
  void SlotGranted() override { granted_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* granted_;
};

// Capped requests hold at most their share of the slots while the others take the rest;
// beyond the slots, requests wait in arrival order for a slot they may take, up to a number of
// them and a number of bytes held by all that wait; past either bound a request is refused.
TEST(HandlerSlotsTest, KindsOrderAndTheBoundsOfWaiting) {
  using enum SlotKind;
  using Outcome = HandlerSlots::Outcome;
  HandlerSlots slots({.slots = 3, .capped = 1, .max_waiting = 3, .max_waiting_bytes = 100});
  std::vector<std::string> granted;
  auto waiter = [&granted](const char* name) { return std::make_shared<Waiter>(name, &granted); };

  EXPECT_EQ(slots.TakeOrQueue(waiter("c1"), kCapped, 10), Outcome::kTaken);
  auto c2 = waiter("c2");
  EXPECT_EQ(slots.TakeOrQueue(c2, kCapped, 10), Outcome::kQueued);  // two slots still free
  EXPECT_EQ(slots.TakeOrQueue(waiter("a1"), kAny, 10), Outcome::kTaken);
  EXPECT_EQ(slots.TakeOrQueue(waiter("a2"), kAny, 10), Outcome::kTaken);
  auto a3 = waiter("a3");
  EXPECT_EQ(slots.TakeOrQueue(a3, kAny, 10), Outcome::kQueued);
  EXPECT_EQ(slots.TakeOrQueue(waiter("bytes"), kAny, 81), Outcome::kRefused);
  auto a4 = waiter("a4");
  EXPECT_EQ(slots.TakeOrQueue(a4, kAny, 80), Outcome::kQueued);  // the bound exactly
  EXPECT_EQ(slots.TakeOrQueue(waiter("count"), kAny, 0), Outcome::kRefused);
  EXPECT_FALSE(slots.HoldBytes(1));

  // A slot of a request that may take any goes to the longest waiting of those that may take
  // it: not to c2, whose kind holds its share still.
  slots.Give(kAny);
  EXPECT_EQ(granted, (std::vector<std::string>{"a3"}));
  // The capped slot back: c2 has waited longer than a4.
  slots.Give(kCapped);
  EXPECT_EQ(granted, (std::vector<std::string>{"a3", "c2"}));
  // c2's capped slot back while an older request of the other kind waits: that one takes it.
  auto c3 = waiter("c3");
  EXPECT_EQ(slots.TakeOrQueue(c3, kCapped, 10), Outcome::kQueued);
  slots.Give(kCapped);
  EXPECT_EQ(granted, (std::vector<std::string>{"a3", "c2", "a4"}));

  // A waiter that leaves is never given a slot, and what it held is free again; one that has
  // been given its slot cannot leave.
  EXPECT_TRUE(slots.Leave(c3.get()));
  EXPECT_FALSE(slots.Leave(c3.get()));
  EXPECT_FALSE(slots.Leave(a3.get()));
  EXPECT_TRUE(slots.HoldBytes(100));
  EXPECT_EQ(slots.TakeOrQueue(waiter("c4"), kCapped, 1), Outcome::kRefused);
  slots.ReleaseBytes(100);
  slots.Give(kAny);  // no one waits; the capped share has had room since c2 ended
  EXPECT_EQ(slots.TakeOrQueue(waiter("c5"), kCapped, 1), Outcome::kTaken);
  EXPECT_EQ(granted, (std::vector<std::string>{"a3", "c2", "a4"}));
}

// Requests of the part hold at most its share of the capped slots, so the other capped requests
// always find one; a capped slot they give back goes to the longest waiting of those that may
// take it.
TEST(HandlerSlotsTest, APartOfTheCappedSlotsLeavesTheRestToTheOtherCappedRequests) {
  using enum SlotKind;
  using Outcome = HandlerSlots::Outcome;
  HandlerSlots slots({.slots = 8, .capped = 4, .capped_part = 2});
  std::vector<std::string> granted;
  auto waiter = [&granted](const char* name) { return std::make_shared<Waiter>(name, &granted); };

  EXPECT_EQ(slots.TakeOrQueue(waiter("p1"), kCappedPart, 0), Outcome::kTaken);
  EXPECT_EQ(slots.TakeOrQueue(waiter("p2"), kCappedPart, 0), Outcome::kTaken);
  auto p3 = waiter("p3");
  EXPECT_EQ(slots.TakeOrQueue(p3, kCappedPart, 0), Outcome::kQueued);
  EXPECT_EQ(slots.TakeOrQueue(waiter("c1"), kCapped, 0), Outcome::kTaken);
  EXPECT_EQ(slots.TakeOrQueue(waiter("c2"), kCapped, 0), Outcome::kTaken);
  auto c3 = waiter("c3");
  EXPECT_EQ(slots.TakeOrQueue(c3, kCapped, 0), Outcome::kQueued);  // the capped slots are held
  EXPECT_EQ(slots.TakeOrQueue(waiter("a1"), kAny, 0), Outcome::kTaken);

  // A capped slot back: p3 has waited longer, but its part is still held; c3 takes it.
  slots.Give(kCapped);
  EXPECT_EQ(granted, (std::vector<std::string>{"c3"}));
  // A slot of the part back: p3 takes it.
  slots.Give(kCappedPart);
  EXPECT_EQ(granted, (std::vector<std::string>{"c3", "p3"}));
  // The part's slot of p3 back while a capped request waits: it takes the capped slot.
  auto c4 = waiter("c4");
  EXPECT_EQ(slots.TakeOrQueue(c4, kCapped, 0), Outcome::kQueued);
  slots.Give(kCappedPart);
  EXPECT_EQ(granted, (std::vector<std::string>{"c3", "p3", "c4"}));
}

}  // namespace
}  // namespace rest
