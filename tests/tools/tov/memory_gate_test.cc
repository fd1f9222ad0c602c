// tools::MemoryGate, as tov package and tov release run their items through it: work runs
// together only while its weights fit the limit, work heavier than the limit still runs (alone),
// and every piece of work gets its turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/common/memory_gate.h"
#include "tools/common/parallel_for.h"

namespace {

TEST(MemoryGateTest, WorkRunsTogetherOnlyWithinTheLimit) {
  struct Case {
    const char* name;
    std::vector<uint64_t> weights;  // dearest first, as the package tools order them
    uint64_t limit;
    uint64_t most_together;  // the largest sum of weights seen at once, at most
  };
  const Case cases[] = {
      {"small ones fill the room beside a large one", {100, 20, 20, 20, 5, 5, 5, 5}, 125, 125},
      {"heavier than the limit runs alone", {300, 100, 30, 30}, 125, 300},
      {"all fit at once", {10, 10, 10, 10}, 1000, 40},
  };
  for (const Case& c : cases) {
    tools::MemoryGate gate(c.limit);
    std::mutex mutex;
    uint64_t running = 0, most = 0;
    size_t done = 0;
    bool heavy_had_company = false;
    tools::ParallelFor(c.weights.size(), 6, [&](size_t i, unsigned) {
      tools::GateEntry entry(gate, c.weights[i]);
      {
        std::lock_guard<std::mutex> lock(mutex);
        running += c.weights[i];
        most = std::max(most, running);
        if (c.weights[i] > c.limit && running != c.weights[i]) heavy_had_company = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> lock(mutex);
      // Work heavier than the limit has nothing beside it at its end either.
      if (c.weights[i] > c.limit && running != c.weights[i]) heavy_had_company = true;
      running -= c.weights[i];
      ++done;
    });
    EXPECT_EQ(done, c.weights.size()) << c.name;
    EXPECT_LE(most, c.most_together) << c.name;
    EXPECT_FALSE(heavy_had_company) << c.name;
  }
}

}  // namespace
