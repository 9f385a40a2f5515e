/*
 * Creates progress reporters through a replaceable factory and runs a replaceable cancel check;
 * one mutex guards both, and each is copied out before it is called, so a callback may install
 * another without deadlock.
 */
#include "zema/base/progress.h"

#include <mutex>

namespace zema {
namespace {

class SilentProgress : public Progress {
 public:
  void update(int64_t) override {}
};

std::mutex& mu() {
  static std::mutex m;
  return m;
}
ProgressFactory& factory() {
  static ProgressFactory f;
  return f;
}
CancelCheck& cancel() {
  static CancelCheck c;
  return c;
}

}  // namespace

std::unique_ptr<Progress> make_progress(const std::string& desc, int64_t total,
                                        const std::string& unit) {
  ProgressFactory f;
  {
    std::lock_guard<std::mutex> lock(mu());
    f = factory();
  }
  if (f) {
    // A factory may return null; the caller then gets the silent reporter and never has to test
    // the pointer.
    if (auto p = f(desc, total, unit)) return p;
  }
  return std::make_unique<SilentProgress>();
}

void set_progress_factory(ProgressFactory f) {
  std::lock_guard<std::mutex> lock(mu());
  factory() = std::move(f);
}

void check_cancel() {
  CancelCheck c;
  {
    std::lock_guard<std::mutex> lock(mu());
    c = cancel();
  }
  if (c) c();
}

void set_cancel_check(CancelCheck c) {
  std::lock_guard<std::mutex> lock(mu());
  cancel() = std::move(c);
}

}  // namespace zema
