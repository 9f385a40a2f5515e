// Printed lines. Core code writes whole lines through print_line; the default sink writes
// them to stdout, and the Python bindings install one that writes to sys.stdout so that
// scripts, notebooks and pytest see the lines in order. Thread-safe: lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zema {

using OutputSink = std::function<void(std::string_view line)>;

// Writes `line` followed by a newline through the current sink.
void print_line(std::string_view line);

// Replaces the sink; an empty function restores the stdout sink.
void set_output_sink(OutputSink sink);

}  // namespace zema
