// Encodes a list of 10,000 channel-like objects with the system's encoder
// (APIEscaping, and PlainEscaping for reference) and serialises the same data
// built as boost::json::value with boost::json::serialize. Prints the best
// time of several interleaved runs of each and the ratios. Figures only.
//
// glibc serves a buffer above its mmap threshold with fresh pages on every
// call, and it moves that threshold up to the largest block freed so far; so
// which writer ran before decides whether the other pays a page fault per
// 4 KiB of output. The thresholds are pinned first so that every writer
// reuses heap memory and the figures compare the writers, not the order.

#include <malloc.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/value.h"
#include "httpx/json.h"

namespace {

using vekplane::List;
using vekplane::Object;
using vekplane::Value;

constexpr int kItems = 10000;
constexpr int kRuns = 40;

std::string Name(int i) { return "Kanal " + std::to_string(i) + " Haber T\xC3\xBCrk\xC3\xA7" "e"; }
std::string Slug(int i) { return "kanal-" + std::to_string(i) + "-haber"; }
std::string Source(int i) {
  return "rtmp://ingest.example.com/live/stream_" + std::to_string(i) + "?key=abc&x=1";
}
const char* kDescription =
    "Canl\xC4\xB1 yay\xC4\xB1n: g\xC3\xBCnl\xC3\xBCk haberler, spor ve hava durumu \xE2\x80\x94 "
    "7/24 \xF0\x9F\x93\xBA";
const char* kCreated = "2026-01-02T03:04:05.123456Z";

// Built member by member with Set, each value moved in, as record
// converters build their Objects.
Value BuildOurs() {
  List items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    Object o;
    o.Set("id", i + 1)
        .Set("name", Name(i))
        .Set("slug", Slug(i))
        .Set("enabled", i % 3 != 0)
        .Set("is_public", i % 2 == 0)
        .Set("source_url", Source(i))
        .Set("description", kDescription)
        .Set("bitrate_kbps", 4500.5 + i)
        .Set("logo", nullptr)
        .Set("tags", List{"hd", "news", "t\xC3\xBCrk\xC3\xA7" "e"})
        .Set("created_at", kCreated);
    items.emplace_back(std::move(o));
  }
  return items;
}

boost::json::value BuildBoost() {
  boost::json::array items;
  items.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    boost::json::object o;
    o["id"] = i + 1;
    o["name"] = Name(i);
    o["slug"] = Slug(i);
    o["enabled"] = i % 3 != 0;
    o["is_public"] = i % 2 == 0;
    o["source_url"] = Source(i);
    o["description"] = kDescription;
    o["bitrate_kbps"] = 4500.5 + i;
    o["logo"] = nullptr;
    o["tags"] = boost::json::array{"hd", "news", "t\xC3\xBCrk\xC3\xA7" "e"};
    o["created_at"] = kCreated;
    items.push_back(std::move(o));
  }
  return items;
}

struct Timing {
  const char* name;
  std::function<size_t()> run;
  std::vector<double> ms = {};  // one per round
  size_t bytes = 0;
  double Best() const { return *std::min_element(ms.begin(), ms.end()); }
};

// The median over the rounds of a's time divided by b's in the same round:
// steadier than a ratio of best times while other work shares the machine.
double MedianRatio(const Timing& a, const Timing& b) {
  std::vector<double> r;
  for (size_t k = 0; k < a.ms.size(); ++k) r.push_back(a.ms[k] / b.ms[k]);
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);

  const Value ours = BuildOurs();
  const boost::json::value theirs = BuildBoost();
  Timing timings[] = {
      {"httpx::Encode APIEscaping  ",
       [&] { return vekplane::httpx::Encode(ours, vekplane::httpx::APIEscaping).size(); }},
      {"httpx::Encode PlainEscaping",
       [&] { return vekplane::httpx::Encode(ours, vekplane::httpx::PlainEscaping).size(); }},
      {"boost::json::serialize     ", [&] { return boost::json::serialize(theirs).size(); }},
  };
  for (Timing& t : timings) t.bytes = t.run();  // warm-up
  for (int r = 0; r < kRuns; ++r) {
    for (Timing& t : timings) {
      auto t0 = std::chrono::steady_clock::now();
      t.bytes = t.run();
      auto t1 = std::chrono::steady_clock::now();
      t.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }

  std::printf("json encode, %d channel-like objects, %d rounds\n", kItems, kRuns);
  for (const Timing& t : timings) {
    std::printf("  %s  best %8.3f ms  %8zu bytes\n", t.name, t.Best(), t.bytes);
  }
  const Timing& boost = timings[2];
  std::printf("  APIEscaping / Boost.JSON    best %.2fx  median per round %.2fx\n",
              timings[0].Best() / boost.Best(), MedianRatio(timings[0], boost));
  std::printf("  PlainEscaping / Boost.JSON  best %.2fx  median per round %.2fx\n",
              timings[1].Best() / boost.Best(), MedianRatio(timings[1], boost));
  return 0;
}
