// zemakit.encoder.payloads: the chunk payload writers of the packaging (weights quantised and
// packed, mask bits packed and framed, residual corrections framed), for back ends that
// prepare their arrays in Python. Plain functions: arrays and bytes in, bytes out; the lines a
// save prints are printed here too.
#include <optional>
#include <string>
#include <vector>

#include "bindings/common/py.h"
#include "bindings/encoder/payload_args.h"
#include "zema/codec/mask_payload.h"
#include "zema/encoder/package/packaging.h"

namespace zema::pyb {
namespace {

using namespace pybind11::literals;
using BoolFlat = py::array_t<bool, py::array::c_style | py::array::forcecast>;
using Int64Flat = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Copies the values into a new numpy float64 array, so what Python receives does not depend on the
// C++ result it came from. An empty vector gives an array of length 0.
py::array_t<double> doubles(const std::vector<double>& v) {
  auto [a, s] = new_array<double>({static_cast<py::ssize_t>(v.size())});
  std::copy(v.begin(), v.end(), s.begin());
  return a;
}

// Walks both iterables once and keeps the converted items, so generators work as well as lists,
// then leaves the integer width and the build to weights_payload_of.
py::tuple weights_payload(py::handle components, py::handle names, py::handle quantization_bit) {
  std::vector<Float32Flat> arrays;
  // The vector owns the contiguous float32 arrays. weights_payload_of passes bare pointers into
  // them to the builder, so they have to live until that call returns.
  for (py::handle c : py::iter(components)) arrays.push_back(flat<Float32Flat>(c));
  std::vector<std::string> texts;
  for (py::handle n : py::iter(names)) texts.push_back(utf8_of(py::str(n)));
  // weights_payload_of reads names[i] for each array without a bound of its own, so unequal
  // lengths must be refused here; with fewer names than arrays it would read past the end.
  if (arrays.size() != texts.size()) {
    throw ValueError(std::to_string(arrays.size()) + " weight components were given " +
                     std::to_string(texts.size()) + " names");
  }
  return weights_payload_of(arrays, texts, quantization_bit);
}

// Takes one of two routes: without flags it builds the kNone payload whatever mask_mode says,
// otherwise it describes the flags to the builder as a view with their block size.
py::bytes mask_payload(py::handle valid, py::handle mask_mode, int64_t N, int64_t H, int64_t W,
                       py::handle block_size) {
  // A mode that equals none of the known names is no error: mask_mode_of falls back to kDynamic.
  const encoder::MaskMode mode = mask_mode_of(mask_mode);
  std::string payload;
  // Leaves before block_size is converted, so that argument plays no part when there are no flags.
  if (valid.is_none()) {
    payload = encoder::build_mask_payload(encoder::MaskMode::kNone, std::nullopt, N, H, W);
    return to_bytes(payload);
  }
  const std::vector<int64_t> block = arg_int_list(block_size, "block_size");
  if (block.size() != 2) throw ValueError("block_size must hold two integers");
  // Held in a local because v.flags below only points into this array; it must stay alive until
  // the payload is built.
  BoolFlat flags = flat<BoolFlat>(valid);
  encoder::ValidityFlags v;
  v.flags = {reinterpret_cast<const uint8_t*>(flags.data()), static_cast<size_t>(flags.size())};
  // Only a block of 1 x 1 means one flag per pixel. Two frames of 5 x 7 pixels then need 70 flags,
  // while blocks of 2 x 2 need 2 x 3 x 4 = 24, since the partial blocks at the edges count too.
  v.per_pixel = block[0] == 1 && block[1] == 1;
  v.block_h = block[0];
  v.block_w = block[1];
  {
    // The build works on plain C++ values and runs without the interpreter lock. to_bytes creates
    // a Python object, so it has to wait until this scope has ended.
    py::gil_scoped_release nogil;
    payload = encoder::build_mask_payload(mode, v, N, H, W);
  }
  return to_bytes(payload);
}

py::bytes pack_bits(py::handle flags) {
  BoolFlat bits = flat<BoolFlat>(flags);
  // Rounds up to whole bytes: 10 flags give (10 + 7) / 8 = 2 bytes and no flags give none. The
  // zero fill supplies the padding bits. Flags 1, 0, 1 alone become the byte 10100000, which is
  // 160.
  std::string out((static_cast<size_t>(bits.size()) + 7) / 8, '\0');
  codec::pack_bits_msb(
      {reinterpret_cast<const uint8_t*>(bits.data()), static_cast<size_t>(bits.size())},
      {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  return to_bytes(out);
}

py::tuple residual_payload(py::handle positions, py::handle values, int64_t T, int64_t H, int64_t W,
                           int64_t C, py::handle band_scales) {
  // The sizes are checked before the arrays are converted, so a cube that is refused costs no copy
  // of its corrections.
  const codec::CubeShape shape = codec::checked_shape(T, H, W, C, "Residual cube");
  // Positions are flat value indices. In a cube with H = 2, W = 3 and C = 2, the value at t = 1, y
  // = 0, x = 1, c = 1 has index ((1 * 2 + 0) * 3 + 1) * 2 + 1 = 15.
  Int64Flat pos = flat<Int64Flat>(positions);
  Float32Flat vals = flat<Float32Flat>(values);
  // Stays empty when band_scales is None, which is how the builder is told to use one scale per
  // frame instead of one per band.
  std::vector<double> scales;
  if (!band_scales.is_none()) {
    for (py::handle s : py::iter(band_scales)) scales.push_back(py_float(s));
  }
  codec::PackedOutliers p;
  {
    py::gil_scoped_release nogil;
    p = encoder::build_residual_payload({pos.data(), static_cast<size_t>(pos.size())},
                                        {vals.data(), static_cast<size_t>(vals.size())}, shape,
                                        scales);
  }
  // Built after the lock is taken back, because each entry becomes a Python object; the error
  // vectors are copied into arrays of their own.
  py::dict stats("dtype"_a = p.elem == codec::ResidualElem::kInt8 ? "int8" : "int16",
                 "outlier_count"_a = p.count, "outlier_value_scale"_a = p.value_scale,
                 "position_bytes"_a = p.position_bytes, "value_bytes"_a = p.value_bytes,
                 "clipped"_a = p.clipped, "sq_error"_a = doubles(p.sq_error),
                 "abs_error"_a = doubles(p.abs_error), "max_error"_a = doubles(p.max_error),
                 "errors"_a = doubles(p.errors));
  return py::make_tuple(to_bytes(p.payload), stats);
}

// Needs only the sizes, so a caller can learn that a cube cannot be stored before it has computed
// any corrections for it.
void check_outlier_layout(int64_t T, int64_t H, int64_t W, int64_t C) {
  codec::check_outlier_layout(codec::checked_shape(T, H, W, C, "Residual cube"));
}

}  // namespace
}  // namespace zema::pyb

PYBIND11_MODULE(payloads, m) {
  namespace py = pybind11;
  namespace pyb = zema::pyb;
  pyb::init_module(m);
  m.doc() = "The chunk payload writers of the packaging: weights, mask and residual sections.";
  m.def("weights_payload", &pyb::weights_payload, py::arg("components"), py::arg("names"),
        py::arg("quantization_bit"), R"doc(
The compressed weights payload and its quantisation record.

``components`` are the flat weight arrays in the order of the network's weight vector, the
decoder last, ``names`` their names. ``quantization_bit`` 8 or 16 quantises every other
component to int8 or int16 with one scale each and keeps the decoder as float16; any other
value stores everything as float16. Prints a line per component and the payload's size.

Raises
------
ValueError
    No components, a component without values in the integer modes, weights that are not
    finite there, or names and components of different lengths.)doc");
  m.def("mask_payload", &pyb::mask_payload, py::arg("valid"), py::arg("mask_mode"), py::arg("N"),
        py::arg("H"), py::arg("W"), py::arg("block_size") = py::make_tuple(1, 1),
        R"doc(
The mask payload of N frames of H x W pixels from validity flags (True = valid).

``valid`` holds one flag per pixel, or with a ``block_size`` other than (1, 1) one per block
of N x ceil(H / bh) x ceil(W / bw) blocks. ``mask_mode`` "no" (or ``valid`` None) gives b"",
"static" one plane of the pixels without data in any frame, anything else one plane per
frame. Prints the mask lines.

Raises
------
ValueError
    Flags that do not fill that shape.)doc");
  m.def("check_outlier_layout", &pyb::check_outlier_layout, py::arg("T"), py::arg("H"),
        py::arg("W"), py::arg("C"), R"doc(
Refuses a (T, H, W, C) cube whose corrections the residual payload cannot hold.

Raises
------
ValueError
    A size past the layout's int32 fields, or a frame of 2^31 values or more (its positions
    are int32 deltas).)doc");
  m.def("pack_bits", &pyb::pack_bits, py::arg("flags"),
        "Flags packed eight to a byte, the first in the most significant bit; zero padded.");
  m.def("residual_payload", &pyb::residual_payload, py::arg("positions"), py::arg("values"),
        py::arg("T"), py::arg("H"), py::arg("W"), py::arg("C"), py::arg("band_scales") = py::none(),
        R"doc(
The residual payload of corrections at value indices ((t * H + y) * W + x) * C + c.

``band_scales`` None stores "perframe_int16" integers with one scale per frame; C positive
scales store "native" integers in whole steps of the band's scale. Returns the payload and a
dict: "dtype", "outlier_count", "outlier_value_scale", "position_bytes", "value_bytes",
"clipped" and, per band, the quantisation error as "sq_error", "abs_error" and "max_error"
(float64 arrays), and "errors", value minus stored correction of each correction in the order
given. Prints the packed line.

Raises
------
ValueError
    A frame of 2^31 values or more, a position outside the cube or given twice, a value
    that is not finite, or band scales that are not C positive numbers.)doc");
}
