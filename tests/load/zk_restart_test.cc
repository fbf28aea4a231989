// The coordination store killed and restarted under a stream of parameter writes: every write
// the client acknowledged is stored afterwards, and the same client works again unaided.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/env.h"
#include "shared/qzk/qzk.h"
#include "tests/zookeeper/server.h"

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
  std::vector<int> last_acked(names.size(), -1);
  std::vector<int> last_tried(names.size(), -1);
  std::atomic<bool> stop{false};
  std::atomic<int> acks{0};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 2000 && !stop && std::chrono::steady_clock::now() < until; ++i) {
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

  std::this_thread::sleep_for(300ms);
  const int port = TheEnv().port;
  const int pid = TheEnv().pid;
  ::kill(pid, SIGKILL);
  TheEnv().pid = 0;
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  zktest::StartServer(port);
  std::this_thread::sleep_for(1500ms);
  stop = true;
  writer.join();

  ASSERT_GT(acks.load(), 0);
  EXPECT_GT(failures.load(), 0) << "no write fell into the outage; the test proved nothing";

  // The same client serves again without being set up anew.
  platform::Err after = qzk::SetConfigParam("loglevel", "info");
  for (int i = 0; i < 50 && after != nullptr; ++i) {
    std::this_thread::sleep_for(100ms);
    after = qzk::SetConfigParam("loglevel", "info");
  }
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
