// Progress reporting for long loops. Core code creates a Progress through make_progress and
// advances it; the bindings install a factory backed by tqdm. Without a factory, progress is
// silent. A Progress is used by one thread at a time; the tqdm backend takes the GIL itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zema {

class Progress {
 public:
  virtual ~Progress() = default;
  // Advances the bar by `n` units.
  virtual void update(int64_t n) = 0;
  // Sets the text shown after the bar.
  virtual void set_postfix(const std::string& text) {}
};

// total < 0 means unknown. `unit` is the word shown per step ("it" when empty).
using ProgressFactory = std::function<std::unique_ptr<Progress>(
    const std::string& desc, int64_t total, const std::string& unit)>;

std::unique_ptr<Progress> make_progress(const std::string& desc, int64_t total,
                                        const std::string& unit = "");

void set_progress_factory(ProgressFactory factory);

// Cancellation: long loops call check_cancel(), which throws when the installed check does
// (the bindings install one that raises KeyboardInterrupt after Ctrl-C).
using CancelCheck = std::function<void()>;
void check_cancel();
void set_cancel_check(CancelCheck check);

}  // namespace zema
