// Key lookups shared by the metadata readers (records.cc, meta.cc). Private to libzema.
#pragma once

#include <string>
#include <string_view>

#include "zema/base/error.h"
#include "zema/base/json.h"
#include "zema/format/records.h"

namespace zema::format::detail {

// The value under `key`, or nullptr when absent.
inline const Json* find_key(const Json& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? nullptr : &*it;
}

// The value under `key` as stored; null when absent.
inline Json stored(const Json& d, std::string_view key) {
  const Json* v = find_key(d, key);
  return v == nullptr ? Json() : *v;
}

// The value under `key`; KeyError naming the key when absent.
inline const Json& required(const Json& d, std::string_view key) {
  const Json* v = find_key(d, key);
  if (v == nullptr) throw KeyError(std::string(key));
  return *v;
}

// `v` when it is an array, else TypeError. Texts and objects are refused rather than taken
// apart character by character or key by key: no writer produces them.
inline const Json& require_list(const Json& v, std::string_view what) {
  if (!v.is_array()) {
    throw TypeError("'" + std::string(what) + "' must be a list, not " + json_type_name(v));
  }
  return v;
}

inline void put_if_set(Json& out, const char* key, const Json& value) {
  if (!value.is_null()) out[key] = value;
}

}  // namespace zema::format::detail
