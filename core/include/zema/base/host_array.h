// A HostArray is one of an object's array fields in host memory: core reads it and may change
// it in place. It shares ownership of its storage with whoever made it (an Origin): a buffer of
// core's own, or the caller's array it was set from, never copied, so that a caller who set an
// array gets that array back and sees core's in-place changes in it, as with a plain attribute.
// An unset field has no data. Not thread-safe: one writer, or readers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace zema {

// Who holds a field's storage or object. Core knows only its own kind (a buffer); a binding
// derives its own to keep the caller's object, which it gives back unchanged.
class Origin {
 public:
  virtual ~Origin() = default;
};

// The element types an array field may hold, as numpy names them.
enum class Element : uint8_t {
  kBool,
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat16,
  kFloat32,
  kFloat64,
};

size_t element_size(Element type);
std::string_view element_name(Element type);  // "bool", "int8", ..., "float64"

struct HostArray {
  void* data = nullptr;  // C order, native byte order
  Element type = Element::kFloat32;
  std::vector<int64_t> shape;
  bool writable = true;
  std::shared_ptr<Origin> origin;  // what keeps `data` alive; a binding may keep one without data

  bool is_set() const { return data != nullptr; }  // storage is never null, even for no elements
  int64_t ndim() const { return static_cast<int64_t>(shape.size()); }
  int64_t size() const;  // the product of the shape (1 for a scalar)
  size_t bytes() const { return static_cast<size_t>(size()) * element_size(type); }

  // The elements as T. REQUIRES: T is the element type's C++ type (uint8_t for kBool,
  // uint16_t for kFloat16).
  template <class T>
  std::span<T> as() const {
    return {static_cast<T*>(data), static_cast<size_t>(size())};
  }

  // A zeroed array of core's own.
  static HostArray allocate(Element type, std::vector<int64_t> shape);
};

// `a`'s elements converted to `type` (numpy's astype: truncation toward zero for integers, != 0
// for kBool): `a` itself when it already has that type, else a new array of core's own.
HostArray converted(const HostArray& a, Element type);

}  // namespace zema
