// Whole reads of the small files the package keeps beside its containers (collection files,
// configurations), bounded so that a file that is far too large, or a sparse one that only
// claims to be, is refused before its bytes are allocated. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zema {

// The whole file at `path`, at most `cap` bytes of it. A larger one is the ValueError
// "<path> holds N bytes, more than the CAP bytes a <what> may hold; <remedy>", from its
// status before anything is read, or once the bytes read pass the cap (a file that grows,
// a pipe). Opening and reading errors are the OSError family, as throw_os_error words them.
std::string read_small_file(const std::string& path, uint64_t cap, std::string_view what,
                            std::string_view remedy);

}  // namespace zema
