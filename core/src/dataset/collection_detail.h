// Pieces that the collection's member lookup, point blocks, window blocks and prefetch share
// inside libzema: the lookup of single points, the width of a worker's task arena, and the
// lease on a member dataset of a call's own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "zema/dataset/collection.h"

namespace zema::dataset::detail {

// Points that one parallel task looks up or groups at least.
inline constexpr size_t kPointGrain = 4096;

// The member lookup of single points, prepared once per query from the collection's boxes,
// which must outlive it. Few members are tested in order. Otherwise the box edges cut the
// plane into cells that every box either covers or misses, so a table of each cell's first
// covering member answers exactly after two searches among the edges; when that table would
// be large, bins over the union of the boxes list their candidates in member order.
// Read-only once built: safe from several threads at once.
class MemberLookup {
 public:
  explicit MemberLookup(const Collection& c);

  // The position of the first member whose half-open box holds (x, y), or -1.
  int32_t find(double x, double y) const;
  // find() of the `n` points (x, y pairs) at `xy`, into `out`; the kind of lookup is chosen
  // once for all of them.
  void find_all(const double* xy, size_t n, int32_t* out) const;

 private:
  enum class Kind { kLinear, kSlabs, kBins };

  template <size_t K>
  void find_counted(const double* xy, size_t n, int32_t* out) const;
  static size_t slab(const std::vector<double>& e, double v);
  int64_t bin(double v, int axis) const;

  const std::vector<std::array<double, 4>>& boxes_;
  Kind kind_ = Kind::kLinear;
  std::vector<double> ex_, ey_;  // kSlabs: the distinct box edges along x and y
  std::vector<int32_t> table_;   // kSlabs: each cell's first covering member, row by row
  int64_t side_ = 0;             // kBins: bins along each axis
  std::array<double, 2> origin_{}, cell_{};
  std::array<double, 4> bounds_{};
  std::vector<std::vector<uint32_t>> bins_;  // kBins: candidates in member order
};

// The threads of each task arena when `threads` workers run member calls at once: together
// the usable CPUs once, at least 1 each.
int arena_slots(size_t threads);

// The core dataset behind `ds`; RuntimeError for a stand-in without one.
Dataset& core_of(MemberDataset& ds);

// A dataset of a member opened for one call or run of calls (not one of the collection's
// shared datasets), closed when the lease ends, however it ends. A close that fails while an
// error is already passing on is dropped, so that error passes on; otherwise the close's own
// error passes on from the lease's end. Owned by one thread.
class MemberLease {
 public:
  MemberLease() = default;
  MemberLease(const Collection& c, const Member& member) { open(c, member); }
  MemberLease(const MemberLease&) = delete;
  MemberLease& operator=(const MemberLease&) = delete;
  ~MemberLease() noexcept(false);

  // Closes the dataset held, then opens one of `member`.
  void open(const Collection& c, const Member& member);
  // Closes the dataset held, if any; the lease holds none afterwards, even when closing fails.
  void close();
  bool held() const { return ds_ != nullptr; }
  // The core dataset held. REQUIRES: held().
  Dataset& dataset() const { return core_of(*ds_); }

 private:
  std::shared_ptr<MemberDataset> ds_;
  int unwinding_ = std::uncaught_exceptions();  // errors in flight where the lease was made
};

}  // namespace zema::dataset::detail
