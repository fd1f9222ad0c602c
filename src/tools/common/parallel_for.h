// The one thread pool of the package tools: runs a body for every index of a range on a number
// of threads, each taking the next index as soon as it is free.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tools {

// Calls body(index, worker) for every index in [0, count), on `workers` threads at most (the
// calling thread is worker 0; no more threads than indexes). Indexes are taken in increasing order,
// so a range sorted by cost, dearest first, keeps every thread busy to the end. Returns when every
// call has returned. The body synchronises whatever it shares.
inline void ParallelFor(size_t count, unsigned workers,
                        const std::function<void(size_t index, unsigned worker)>& body) {
  std::atomic<size_t> next{0};
  auto work = [&](unsigned worker) {
    for (size_t i; (i = next.fetch_add(1)) < count;) body(i, worker);
  };
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers && w < count; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace tools
