// The coordination store killed and restarted under a stream of parameter writes: every write
// the client acknowledged is stored afterwards, and the same client works again unaided.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/zookeeper_fixture.h"

using namespace std::chrono_literals;
using zktest::TheEnv;

namespace {

const std::string kConfigNode = "/kandorwell/qel/config";

TEST(StoreFaults, AcknowledgedWritesSurviveAKilledServer) {
  platform::SetEnv("ZK_URI", TheEnv().uri());
  ASSERT_EQ(qzk::InitQZK(), nullptr);

  // Each name's values only grow, so what the server holds can be checked against the last
  // acknowledged write: it is that value, or a later one whose acknowledgement was lost.
  const std::vector<std::string> names = {"osuri", "esuri", "kafkauri", "dburi", "ldaphost"};
  std::vector<std::atomic<int>> last_acked(names.size());
  std::vector<std::atomic<int>> last_tried(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) last_acked[k] = last_tried[k] = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> acks{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::size_t k = static_cast<std::size_t>(i) % names.size();
      last_tried[k] = i;
      if (qzk::SetConfigParam(names[k], "value" + std::to_string(i)) == nullptr) {
        last_acked[k] = i;
        ++acks;
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // Each step waits for what it needs to have happened, however slow the machine; the limit
  // only ends a run that would otherwise hang.
  auto wait_until = [](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
    return done();
  };
  auto every_name_acked = [&] {
    for (const auto& acked : last_acked)
      if (acked < 0) return false;
    return true;
  };

  EXPECT_TRUE(wait_until(every_name_acked)) << "the writes never got going";
  const int port = TheEnv().port;
  const int pid = TheEnv().pid;
  const int failures_before = failures;
  ::kill(pid, SIGKILL);
  TheEnv().pid = 0;
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(wait_until([&] { return failures > failures_before; }))
      << "no write fell into the outage; the test proved nothing";
  zktest::StartServer(port);
  const int acks_before = acks;
  EXPECT_TRUE(wait_until([&] { return acks > acks_before; }))
      << "no write was acknowledged after the restart";
  stop = true;
  writer.join();

  ASSERT_GT(acks.load(), 0);
  EXPECT_GT(failures.load(), 0) << "no write fell into the outage; the test proved nothing";

  // The same client serves again without being set up anew.
  platform::Err after = qzk::SetConfigParam("loglevel", "info");
  wait_until([&] {
    return after == nullptr || (after = qzk::SetConfigParam("loglevel", "info")) == nullptr;
  });
  ASSERT_EQ(after, nullptr) << platform::ErrorText(after);
  auto got = qzk::GetConfigParam("loglevel");
  ASSERT_TRUE(got) << platform::ErrorText(got.error());
  EXPECT_EQ(*got, "info");

  // Read back through the client and, independently, through another client.
  std::vector<std::string> args{"dump"};
  for (const auto& n : names) args.push_back(kConfigNode + "/" + n);
  nlohmann::json dump = zktest::Kz(args);
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    ASSERT_GE(last_acked[k], 0);
    auto value = qzk::GetConfigParam(names[k]);
    ASSERT_TRUE(value) << platform::ErrorText(value.error());
    std::string stored = dump[kConfigNode + "/" + names[k]].value("data", "<missing>");
    EXPECT_EQ(stored, *value);
    ASSERT_TRUE(stored.starts_with("value")) << stored;
    int n = std::stoi(stored.substr(5));
    EXPECT_GE(n, last_acked[k]) << "an acknowledged write was lost";
    EXPECT_LE(n, last_tried[k]);
  }
}

}  // namespace

int main(int argc, char** argv) { return zktest::RunTestsWithServer(argc, argv, "zkfault"); }
