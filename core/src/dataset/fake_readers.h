// Fakes for the reader caches' tests: FakeReader records its resets in a shared log and can
// fail them, ordinarily (a zema::Error, which caches swallow) or not (anything else, as an
// interruption would); FakeLoads builds readers per key, counts the loads and fails on
// command. Header only; thread-safe, since the pool's tests load from several threads.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "zema/base/error.h"
#include "zema/dataset/reader_cache.h"

namespace zema::testing {

// Events in order: "load <name>", "reset <name>".
class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int count(const std::string& e) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& x : events_) n += x == e;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeReader : public dataset::CachedReader {
 public:
  enum class ResetFailure { kNone, kOrdinary, kInterrupt };

  FakeReader(std::string name, int64_t bytes, std::shared_ptr<EventLog> log)
      : name_(std::move(name)), bytes_(bytes), log_(std::move(log)) {}

  void reset() override {
    log_->add("reset " + name_);
    bytes_ = 0;
    was_reset_ = true;
    if (fail_ == ResetFailure::kOrdinary) throw RuntimeError("reset of " + name_ + " failed");
    if (fail_ == ResetFailure::kInterrupt) throw std::runtime_error("interrupted");
  }
  int64_t estimated_resident_bytes() const override { return bytes_; }

  const std::string& name() const { return name_; }
  bool was_reset() const { return was_reset_; }
  void set_bytes(int64_t n) { bytes_ = n; }
  void fail_reset(ResetFailure f) { fail_ = f; }

 private:
  std::string name_;
  std::atomic<int64_t> bytes_;
  std::atomic<bool> was_reset_{false};
  std::shared_ptr<EventLog> log_;
  ResetFailure fail_ = ResetFailure::kNone;
};

// Readers named after their key and load number ("a#1", "a#2"), of `bytes` each.
class FakeLoads {
 public:
  explicit FakeLoads(int64_t bytes = 100) : bytes_(bytes) {}

  dataset::ReaderLoad load(const std::string& key) {
    return [this, key]() -> std::shared_ptr<dataset::CachedReader> {
      int n;
      {
        std::lock_guard<std::mutex> lock(mu_);
        n = ++loads_[key];
        if (failing_.count(key)) {
          log_->add("failed load " + key);
          throw ValueError("chunk " + key + " is damaged");
        }
      }
      const std::string name = key + "#" + std::to_string(n);
      log_->add("load " + name);
      auto reader = std::make_shared<FakeReader>(name, bytes_, log_);
      std::lock_guard<std::mutex> lock(mu_);
      readers_[name] = reader;
      return reader;
    };
  }

  int loads(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = loads_.find(key);
    return it == loads_.end() ? 0 : it->second;
  }
  void fail(const std::string& key, bool on = true) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) {
      failing_.insert(key);
    } else {
      failing_.erase(key);
    }
  }
  std::shared_ptr<FakeReader> reader(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return readers_.at(name);
  }
  EventLog& log() { return *log_; }

 private:
  int64_t bytes_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
  mutable std::mutex mu_;
  std::map<std::string, int> loads_;
  std::set<std::string> failing_;
  std::map<std::string, std::shared_ptr<FakeReader>> readers_;
};

inline std::string fake_name(const dataset::CachedReader& r) {
  return static_cast<const FakeReader&>(r).name();
}

}  // namespace zema::testing
