/*
 * Splits a prefetch request over points or a box into one job per member that holds part of it,
 * then warms the members one after another or on worker threads. Jobs are complete before a thread
 * starts. From then on the workers share the next job number and the failure flag, both guarded by
 * one mutex, and add up nothing themselves: the per-job counts are summed at the end.
 */
#include <algorithm>
#include <mutex>

#include "collection_detail.h"
#include "zema/base/error.h"
#include "zema/base/threads.h"
#include "zema/dataset/collection_query.h"
#include "zema/dataset/dataset.h"

namespace zema::dataset {

namespace {

struct PrefetchJob {
  size_t member;
  std::vector<double> points;
  std::optional<std::array<double, 4>> bbox;
};

int64_t warm(const Collection& c, const PrefetchJob& job, const CollectionPrefetch& p) {
  // The lease opens a dataset for this job alone and closes it when the function ends. Its
  // destructor may throw, so a failing close fails the job too.
  const detail::MemberLease ds(c, c.members()[job.member]);
  Dataset& d = ds.dataset();
  d.check_open();
  PrefetchRequest r;
  if (job.bbox) {
    r.bbox = std::vector<double>(job.bbox->begin(), job.bbox->end());
    r.bbox_text = float_tuple_repr(job.bbox->data(), 4);
  } else {
    r.points = PointArray{{static_cast<int64_t>(job.points.size() / 2), 2}, job.points};
  }
  r.time = p.time;
  r.interpolate = p.interpolate;
  return prefetch(d.stitch_source(), r);
}

}  // namespace

int64_t prefetch_collection(const Collection& c, const CollectionPrefetch& p) {
  if (p.points.has_value() == p.bbox.has_value()) {
    throw ValueError("provide exactly one of points= or bbox=");
  }
  const int64_t workers = p.workers.value_or(c.settings().workers);
  if (workers <= 0) throw ValueError("workers must be positive");
  if (c.settings().mode != "native_cpu" && workers > 1) {
    throw ValueError("parallel model prefetch currently requires mode='native_cpu'");
  }
  std::vector<PrefetchJob> jobs;
  if (p.points) {
    const auto owners = member_indices(c, *p.points);
    std::vector<std::vector<double>> shares(c.members().size());
    for (size_t i = 0; i < owners.size(); ++i) {
      // A negative owner means no member holds the point, so it adds nothing to the prefetch.
      if (owners[i] < 0) continue;
      shares[owners[i]].push_back((*p.points)[2 * i]);
      shares[owners[i]].push_back((*p.points)[2 * i + 1]);
    }
    for (size_t m = 0; m < shares.size(); ++m) {
      if (!shares[m].empty()) jobs.push_back({m, std::move(shares[m]), std::nullopt});
    }
  } else {
    const auto& b = *p.bbox;
    check_bbox(b);
    const auto& members = c.members();
    for (size_t m = 0; m < members.size(); ++m) {
      const auto& f = members[m].bbox;
      // The request clipped to the member's box. The strict comparison below drops members that
      // only touch it: x from 0 to 10 against 10 to 20 gives 10 to 10, no job.
      const std::array<double, 4> o = {std::max(b[0], f[0]), std::max(b[1], f[1]),
                                       std::min(b[2], f[2]), std::min(b[3], f[3])};
      if (o[0] < o[2] && o[1] < o[3]) jobs.push_back({m, {}, o});
    }
  }
  int64_t total = 0;
  if (workers <= 1 || jobs.size() <= 1) {
    for (const auto& job : jobs) total += warm(c, job, p);
    return total;
  }
  // One slot per job, so workers store their counts without the lock.
  std::vector<int64_t> counts(jobs.size(), 0);
  std::mutex mu;
  size_t next = 0;
  bool failed = false;
  const size_t n = std::min(jobs.size(), static_cast<size_t>(workers));
  run_workers(static_cast<int64_t>(n), "zema-prefetch", [&](int64_t) {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || next >= jobs.size()) return;  // jobs not yet started are dropped
        i = next++;
      }
      try {
        counts[i] = warm(c, jobs[i], p);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        // Stops the other workers from taking further jobs; those already running still finish.
        failed = true;
        throw;
      }
    }
  });
  for (const int64_t count : counts) total += count;
  return total;
}

}  // namespace zema::dataset
