#include "zema/base/small_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "zema/base/error.h"

namespace zema {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

std::string read_small_file(const std::string& path, uint64_t cap, std::string_view what,
                            std::string_view remedy) {
  // `size` 0: a file read past the cap, whose size its status did not give.
  auto too_large = [&](uint64_t size) {
    const std::string held = size > 0 ? fmt::format("{} bytes, more than", size) : "more than";
    throw ValueError(fmt::format("{} holds {} the {} bytes a {} may hold; {}", path, held, cap,
                                 what, remedy));
  };
  refuse_embedded_nul(path);
  const Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw_os_error(errno, path);
  struct stat st {};
  uint64_t expected = 0;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) {
    expected = static_cast<uint64_t>(st.st_size);
    if (expected > cap) too_large(expected);
  }
  // Sized once from the status; a file that grows meanwhile is read on, up to the cap.
  std::string out(static_cast<size_t>(std::max<uint64_t>(expected + 1, uint64_t{1} << 16)), '\0');
  size_t used = 0;
  for (;;) {
    if (used > cap) too_large(0);
    if (used == out.size()) out.resize(std::min<size_t>(out.size() * 2, cap + 1));
    const ssize_t n = ::read(f.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace zema
