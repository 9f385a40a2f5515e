// Whole containers from memory: recognising, opening, and every read a dataset makes (chunk
// heads, chunk binaries, sidecars, listings). Each succeeds or is refused with zema's errors,
// in bounded memory and time whatever the archive claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zema/base/error.h"
#include "zema/format/chunk_io.h"
#include "zema/format/container.h"

namespace {

class MemorySource final : public zema::format::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() override { return size_; }
  size_t read_at(uint64_t offset, void* buf, size_t n) override {
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::memcpy(buf, data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const zema::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zema::format;
  MemorySource probe(data, size);
  guarded([&] { is_zema_container(probe); });

  std::unique_ptr<Container> c;
  try {
    c = Container::open(std::make_shared<MemorySource>(data, size), "fuzz");
  } catch (const zema::Error&) {
    return 0;
  }
  c->repr();
  c->list_chunk_files();
  c->unrecognized_entries();
  for (const ChunkEntry& e : c->manifest()->chunks) {
    guarded([&] { c->chunk_size(e.file); });
    guarded([&] { c->peek_chunk_flags(e.file); });
    guarded([&] { read_chunk_bytes(c->read_chunk(e.file)); });
  }
  for (const std::string& name : c->entry_names()) {
    guarded([&] { c->peek_chunk_flags(name); });
    guarded([&] { c->read_sidecar(name); });
    guarded([&] { c->read_sidecar_buffer(name); });
  }
  c->close();
  return 0;
}
