// Keeps the work that runs at once on several threads within a weight: the package tools give
// each file its bytes as its weight, so that the files being diffed and compressed together hold
// a bounded multiple of the largest file's memory rather than a sum that grows with the update.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tools {

class MemoryGate {
 public:
  // Work may run together while its weights add up to at most `limit`.
  explicit MemoryGate(uint64_t limit) : limit_(limit) {}

  // Waits until `weight` fits beside the work under way, or nothing is under way (work heavier
  // than the limit runs alone).
  void Enter(uint64_t weight) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0 || running_ + weight <= limit_; });
    running_ += weight;
  }

  void Leave(uint64_t weight) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ -= weight;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint64_t limit_;
  uint64_t running_ = 0;
};

// Enter and Leave for one piece of work.
class GateEntry {
 public:
  GateEntry(MemoryGate& gate, uint64_t weight) : gate_(gate), weight_(weight) {
    gate_.Enter(weight_);
  }
  ~GateEntry() { gate_.Leave(weight_); }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;

 private:
  MemoryGate& gate_;
  const uint64_t weight_;
};

}  // namespace tools
