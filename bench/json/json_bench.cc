// Request-body reading of one JSON object with many members ({"k0":0,"k1":0,...}, the shape a
// hostile body takes to make the reader work per member): platform::JsonParse and JsonDecode into
// a one-field record as a route decodes its body, against nlohmann's own parse into its
// sorted-map value of the same text. The time per member should stay flat as the object grows.
//   json_bench [largest member count = 100000]   (figures only mean something in an optimised
//   build)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/platform/json/json.h"

namespace {

struct Body {
  std::string zk_uri;
  template <class V>
  void Fields(V& v) {
    v("zk_uri", zk_uri);
  }
};

std::string Object(int members) {
  std::string s = "{";
  for (int i = 0; i < members; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  s += "\"zk_uri\":\"127.0.0.1:2181\"}";
  return s;
}

// The best of several runs, each as long as at least 0.3 s of repetitions (one run alone when a
// single call takes longer than that).
double Seconds(const std::function<void()>& op) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    long n = 0;
    double took = 0;
    do {
      op();
      ++n;
      took = std::chrono::duration<double>(Clock::now() - start).count();
    } while (took < 0.3);
    best = std::min(best, took / n);
    if (took > 5) break;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::printf("%-9s %-10s %-14s %-14s %-14s %-10s\n", "members", "body", "JsonParse ms",
              "JsonDecode ms", "nlohmann ms", "ratio");
  for (int members = 1000; members <= largest; members *= 10) {
    const std::string text = Object(members);
    const double parse = Seconds([&] {
      auto v = platform::JsonParse(text);
      if (!v) std::abort();
    });
    const double decode = Seconds([&] {
      Body b;
      if (platform::JsonDecode(text, b) || b.zk_uri.empty()) std::abort();
    });
    const double reference = Seconds([&] {
      auto v = nlohmann::json::parse(text);
      if (v.size() != static_cast<std::size_t>(members) + 1) std::abort();
    });
    std::printf("%-9d %-10zu %-14.3f %-14.3f %-14.3f ratio JsonDecode/nlohmann %.2f\n", members,
                text.size(), parse * 1e3, decode * 1e3, reference * 1e3, decode / reference);
  }
  return 0;
}
