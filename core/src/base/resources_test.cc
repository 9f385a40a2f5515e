/*
 * Checks the memory and disk guards against the running system, so the expectations are bounds and
 * message fragments rather than fixed amounts. Requests of the largest 64-bit size force a refusal
 * on any machine, and the address-space limit is tried in a forked child that reports through its
 * exit code.
 */
#include "zema/base/resources.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "zema/base/error.h"

namespace zema {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Asked in a nested #if because a preprocessor without __has_feature could not parse the call,
// even behind a defined() test on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Returns the message of the E that f throws, or an empty string if it throws nothing, which then
// fails the caller's search. Other exception types pass through.
template <class E, class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

TEST(Resources, MemoryBeyondWhatIsAvailableIsRefusedWithTheNumbers) {
  const MemoryBudget b = memory_budget();
  ASSERT_GT(b.available, 0u);
  EXPECT_NO_THROW(require_memory("a small table", kMiB, "never"));
  const std::string text = error_of<ValueError>([] {
    require_memory("loading the cube", std::numeric_limits<uint64_t>::max(), "stream it");
  });
  // 2^64 - 1 becomes 2^64 as a double, and divided by 2^30 that is exactly 17179869184.0.
  EXPECT_NE(text.find("loading the cube needs 17179869184.0 GiB (18446744073709551615 bytes)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("; stream it"), std::string::npos) << text;
}

// The limit set in a child, so this process keeps its own.
TEST(Resources, AnAddressSpaceLimitBoundsTheBudget) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory leaves no room for a limit";
  if (memory_budget().address_space) GTEST_SKIP() << "already running under a limit";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would carry on with the test run in a second
  // process. Each exit code marks the check that failed.
  if (pid == 0) {
    struct rlimit lim {};
    getrlimit(RLIMIT_AS, &lim);
    // A limit 256 MiB above what is mapped now.
    const uint64_t mapped = [] {
      FILE* f = std::fopen("/proc/self/statm", "re");
      unsigned long long pages = 0;
      if (f == nullptr || std::fscanf(f, "%llu", &pages) != 1) _exit(11);
      std::fclose(f);
      return static_cast<uint64_t>(pages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }();
    lim.rlim_cur = mapped + 256 * kMiB;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(12);
    const MemoryBudget after = memory_budget();
    if (!after.address_space) _exit(13);
    // The lower bound leaves 56 MiB for whatever gets mapped between the two readings.
    if (*after.address_space > 256 * kMiB || *after.address_space < 200 * kMiB) _exit(14);
    if (after.bytes() != *after.address_space) _exit(15);
    const std::string text =
        error_of<ValueError>([] { require_memory("the cube", 512 * kMiB, "stream it"); });
    // 512 MiB is over the 256 MiB at most left, but the message names the limit only if more
    // physical memory than that is available.
    if (text.find("the address-space limit (RLIMIT_AS) leaves") == std::string::npos) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Resources, FreeSpaceIsAskedOfTheFileSystem) {
  EXPECT_GT(free_space("/tmp"), 0u);
  EXPECT_THROW(free_space("/no/such/folder"), FileNotFoundError);
  EXPECT_NO_THROW(require_free_space("/tmp", "a frame", 1, "never"));
  const std::string text = error_of<OSError>([] {
    require_free_space("/tmp", "the series", std::numeric_limits<uint64_t>::max(), "free space");
  });
  EXPECT_NE(text.find("the series needs 17179869184.0 GiB (18446744073709551615 bytes) on the "
                      "file system of /tmp, which has "),
            std::string::npos)
      << text;
  // The first "free" ends the amount; the second begins the remedy passed in above.
  EXPECT_NE(text.find(" free; free space"), std::string::npos) << text;
}

}  // namespace
}  // namespace zema
