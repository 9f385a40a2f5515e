// Python side of the chunk records, for every binding file that takes them from Python.
//
// A ChunkMeta's `model_config` and `extras` are Python dicts that stay mutable: callers add
// keys after construction (the packaging adds "quality_metrics") and expect them written.
// The first access keeps the dict in the wrapper's __dict__ together with the JSON last
// seen on both sides; a sync copies the dict into the C++ record when Python changed it, or
// refreshes the dict in place when C++ changed the record. Syncs happen on every access of
// the two attributes, in chunk_meta_of / chunk_sections_of (call these instead of a plain
// cast), and when the wrapper is dropped. A ChunkSections wrapper keeps one wrapper of its
// chunk_meta, so `sections.chunk_meta.extras[k] = v` edits a dict that stays attached.
// All functions need the GIL.
#pragma once

#include <memory>

#include "bindings/common/py.h"
#include "zema/format/chunk_io.h"

namespace zema::pyb {

namespace chunk_records_detail {

using format::ChunkMeta;

inline Json& field(ChunkMeta& m, size_t k) { return k == 0 ? m.model_config : m.extras; }

constexpr const char* kSlotsKey = "_zema_live_dicts";

// Slot k is None or a tuple (live dict, capsule of the Json both sides agreed on).
inline py::object slots_of(py::handle self) {
  py::dict d = self.attr("__dict__");
  return d.contains(kSlotsKey) ? py::object(d[kSlotsKey]) : py::object(py::none());
}

inline Json& seen_of(const py::tuple& entry) {
  return *entry[1].cast<py::capsule>().get_pointer<Json>();
}

inline py::tuple make_entry(py::dict live, const Json& value) {
  py::capsule seen(new Json(value), [](void* p) { delete static_cast<Json*>(p); });
  return py::make_tuple(std::move(live), std::move(seen));
}

inline void sync_slots(const py::list& slots, ChunkMeta& m) {
  for (size_t k = 0; k < 2; ++k) {
    if (slots[k].is_none()) continue;
    py::tuple entry = slots[k];
    py::dict live = entry[0];
    Json& seen = seen_of(entry);
    Json now = to_json(live);
    Json& mine = field(m, k);
    if (now != seen) {
      mine = now;
      seen = std::move(now);
    } else if (mine != seen) {
      live.clear();
      for (auto item : py::reinterpret_borrow<py::dict>(from_json(mine))) {
        live[item.first] = item.second;
      }
      seen = mine;
    }
  }
}

// The slots list of `self`, created with the weakref that syncs when the wrapper dies.
inline py::list ensure_slots(py::handle self) {
  py::object existing = slots_of(self);
  if (!existing.is_none()) return existing;
  py::list slots;
  slots.append(py::none());
  slots.append(py::none());
  auto keep = self.cast<std::shared_ptr<ChunkMeta>>();
  py::cpp_function on_drop([slots, keep](py::handle) {
    try {
      sync_slots(slots, *keep);
    } catch (...) {
      // An extras value that does not serialise was already refused at the last write.
    }
  });
  py::dict d = self.attr("__dict__");
  d[kSlotsKey] = slots;
  d["_zema_live_sync"] = py::weakref(self, on_drop);
  return slots;
}

}  // namespace chunk_records_detail

// Applies edits made to the wrapper's dicts and returns its record.
inline format::ChunkMeta& chunk_meta_of(py::handle obj) {
  auto& m = obj.cast<format::ChunkMeta&>();
  py::object slots = chunk_records_detail::slots_of(obj);
  if (!slots.is_none()) chunk_records_detail::sync_slots(slots, m);
  return m;
}

// Getter of `model_config` (k = 0) or `extras` (k = 1): the same dict on every access.
inline py::dict chunk_meta_dict(py::handle self, size_t k) {
  auto& m = chunk_meta_of(self);
  py::list slots = chunk_records_detail::ensure_slots(self);
  if (slots[k].is_none()) {
    const Json& value = chunk_records_detail::field(m, k);
    slots[k] = chunk_records_detail::make_entry(from_json(value), value);
  }
  return py::tuple(slots[k])[0];
}

// Setter: the given dict itself becomes the live one.
inline void set_chunk_meta_dict(py::handle self, size_t k, py::handle value, const char* name) {
  py::dict d = arg_dict(value, name);
  auto& m = self.cast<format::ChunkMeta&>();
  Json j = to_json(d);
  py::list slots = chunk_records_detail::ensure_slots(self);
  slots[k] = chunk_records_detail::make_entry(d, j);
  chunk_records_detail::field(m, k) = std::move(j);
}

// Sections whose chunk_meta carries the edits made through a live wrapper of it.
inline format::ChunkSections& chunk_sections_of(py::handle obj) {
  auto& s = obj.cast<format::ChunkSections&>();
  const auto* type = py::detail::get_type_info(typeid(format::ChunkMeta));
  if (type != nullptr) {
    py::handle wrapper = py::detail::get_object_handle(&s.chunk_meta, type);
    if (wrapper) chunk_meta_of(wrapper);
  }
  return s;
}

}  // namespace zema::pyb
