/*
 * Gives arrays in host memory their storage, element sizes and names, and converts them between
 * element types. The element type is known only at run time, so with_type turns it into a C++ type
 * by calling a generic lambda with a value of that type. Conversion nests two such calls, one for
 * the source and one for the destination, and passes each element through double.
 */
#include "zema/base/host_array.h"

#include <cstring>
#include <functional>
#include <numeric>
#include <utility>

#include "zema/base/error.h"
#include "zema/base/float16.h"

namespace zema {
namespace {

// Storage of core's own, zero-filled.
class Buffer final : public Origin {
 public:
  // A shape with a zero dimension asks for 0 bytes, and an empty vector may return null from
  // data().
  explicit Buffer(size_t bytes) : bytes_(bytes == 0 ? 1 : bytes) {}  // never a null pointer
  void* data() { return bytes_.data(); }

 private:
  std::vector<std::byte> bytes_;
};

// The argument given to f serves only as a type tag. Bool shares uint8_t and float16 shares
// uint16_t, so a callback that needs the meaning must look at the Element too.
template <class F>
decltype(auto) with_type(Element type, F&& f) {
  switch (type) {
    case Element::kBool:
    case Element::kUint8: return f(uint8_t{});
    case Element::kInt8: return f(int8_t{});
    case Element::kInt16: return f(int16_t{});
    case Element::kUint16:
    case Element::kFloat16: return f(uint16_t{});
    case Element::kInt32: return f(int32_t{});
    case Element::kUint32: return f(uint32_t{});
    case Element::kInt64: return f(int64_t{});
    case Element::kUint64: return f(uint64_t{});
    case Element::kFloat32: return f(float{});
    case Element::kFloat64: return f(double{});
  }
  throw ValueError("unknown element type");
}

template <class T>
double read_as_double(Element type, T v) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    if (type == Element::kFloat16) return half_to_float(v);
  }
  return static_cast<double>(v);
}

template <class T>
T write_from_double(Element type, double v) {
  if constexpr (std::is_same_v<T, uint16_t>) {
    if (type == Element::kFloat16) return float_to_half(static_cast<float>(v));
  }
  if constexpr (std::is_same_v<T, uint8_t>) {
    // A plain cast would turn 0.5 into 0, while as a bool it must be 1.
    if (type == Element::kBool) return v != 0.0 ? 1 : 0;
  }
  return static_cast<T>(v);
}

}  // namespace

size_t element_size(Element type) {
  return with_type(type, [](auto v) { return sizeof(v); });
}

std::string_view element_name(Element type) {
  static constexpr std::string_view kNames[] = {"bool",   "int8",   "uint8",   "int16",
                                                "uint16", "int32",  "uint32",  "int64",
                                                "uint64", "float16", "float32", "float64"};
  // The enum value is the index, so the names must stay in the enum's order.
  return kNames[static_cast<size_t>(type)];
}

int64_t HostArray::size() const {
  // Starting from 1 gives an empty shape one element; the int64_t type of that start keeps the
  // product in 64 bits.
  return std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
}

HostArray HostArray::allocate(Element type, std::vector<int64_t> shape) {
  HostArray a;
  a.type = type;
  a.shape = std::move(shape);
  // bytes() depends on type and shape, so both are set first. The pointer is taken before buffer
  // is moved from.
  auto buffer = std::make_shared<Buffer>(a.bytes());
  a.data = buffer->data();
  a.origin = std::move(buffer);
  return a;
}

HostArray converted(const HostArray& a, Element type) {
  // The result shares the memory of a, so a write through one shows in the other.
  if (a.type == type) return a;
  HostArray out = HostArray::allocate(type, a.shape);
  const auto n = static_cast<size_t>(a.size());
  with_type(a.type, [&](auto in_tag) {
    using In = decltype(in_tag);
    const In* in = static_cast<const In*>(a.data);
    with_type(type, [&](auto out_tag) {
      using Out = decltype(out_tag);
      Out* dst = static_cast<Out*>(out.data);
      for (size_t i = 0; i < n; ++i) {
        dst[i] = write_from_double<Out>(type, read_as_double<In>(a.type, in[i]));
      }
    });
  });
  return out;
}

}  // namespace zema
