/*
 * Wraps liblzma for buffers held whole in memory: decoding into space the caller has sized, and
 * encoding to an xz stream with a CRC64 check. xz_decompress_upto does the decoding and lets the
 * stream be shorter than the output, while xz_decompress_into also demands an exact fit. Library
 * errors surface as ValueError worded by lzma_message, and decoding errors start with the caller's
 * label.
 */
#include "zema/codec/xz.h"

#include <lzma.h>

#include <fmt/format.h>

#include "zema/base/error.h"

namespace zema::codec {
namespace {

const char* lzma_message(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "the stream needs more decoder memory than allowed";
    case LZMA_FORMAT_ERROR: return "not an XZ or LZMA stream";
    case LZMA_OPTIONS_ERROR: return "unsupported stream options";
    case LZMA_DATA_ERROR: return "corrupt data";
    case LZMA_BUF_ERROR: return "truncated stream";
    default: return "decoder error";
  }
}

// Frees the decoder's memory on each way out, including the throws in the decoding loop.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

}  // namespace

size_t xz_decompress_upto(ByteView stream, std::span<char> out, const char* what) {
  Stream st;
  lzma_ret r = lzma_auto_decoder(&st.s, kLzmaMemoryLimit, 0);
  if (r != LZMA_OK) throw ValueError(fmt::format("{}: {}", what, lzma_message(r)));
  st.s.next_in = reinterpret_cast<const uint8_t*>(stream.data());
  st.s.avail_in = stream.size();
  st.s.next_out = reinterpret_cast<uint8_t*>(out.data());
  st.s.avail_out = out.size();
  // Decode into `out`; once it is full, one spare byte tells whether the stream holds more.
  uint8_t spare = 0;
  bool full = false;
  while (true) {
    // An empty `out` comes here before the first decode and goes straight to the spare byte.
    if (st.s.avail_out == 0) {
      if (full) {
        throw ValueError(fmt::format("{}: the stream holds more than the {} bytes expected", what,
                                     out.size()));
      }
      full = true;
      st.s.next_out = &spare;
      st.s.avail_out = 1;
    }
    // LZMA_FINISH says no more input will come. A truncated stream may first return LZMA_OK
    // without progress; the next call then gives LZMA_BUF_ERROR, which ends the loop.
    r = lzma_code(&st.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) throw ValueError(fmt::format("{}: {}", what, lzma_message(r)));
  }
  // The extra byte and the end of the stream can arrive in one call, which leaves the loop before
  // its own check: 5 bytes decoded into 4 end up here.
  if (full && st.s.avail_out == 0) {
    throw ValueError(fmt::format("{}: the stream holds more than the {} bytes expected", what,
                                 out.size()));
  }
  return full ? out.size() : static_cast<size_t>(st.s.total_out);
}

// Longer streams already throw in xz_decompress_upto, so the check here catches the shorter ones.
void xz_decompress_into(ByteView stream, std::span<char> out, const char* what) {
  const size_t n = xz_decompress_upto(stream, out, what);
  if (n != out.size()) {
    throw ValueError(
        fmt::format("{}: the stream holds {} bytes, {} expected", what, n, out.size()));
  }
}

std::string xz_compress(ByteView data, uint32_t preset) {
  // The library's preset argument also carries flag bits above the level; this refuses those too.
  if (preset > 9) {
    throw ValueError(fmt::format("LZMA preset {} is out of range; use 0 to 9", preset));
  }
  // Sized for the worst case, incompressible data included, then cut to the bytes written.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t pos = 0;
  const lzma_ret r = lzma_easy_buffer_encode(
      preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
      data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  if (r != LZMA_OK) throw ValueError(fmt::format("LZMA compression failed: {}", lzma_message(r)));
  out.resize(pos);
  return out;
}

}  // namespace zema::codec
