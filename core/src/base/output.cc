/*
 * Hands each line to the installed sink, or writes it to stdout with a newline and a flush when
 * there is none; one mutex guards both.
 */
#include "zema/base/output.h"

#include <cstdio>
#include <mutex>

namespace zema {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

OutputSink& sink() {
  static OutputSink s;
  return s;
}

}  // namespace

void print_line(std::string_view line) {
  OutputSink current;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    current = sink();
  }
  if (current) {
    // Runs on a copy with the lock released, so a sink may call set_output_sink without deadlock.
    current(line);
    return;
  }
  std::lock_guard<std::mutex> lock(sink_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void set_output_sink(OutputSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace zema
