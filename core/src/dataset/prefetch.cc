/*
 * Walks chunk entries in list order while one background thread reads, and optionally prepares,
 * the next payloads. On the caller's thread, next() releases the previous reader, takes the
 * payload read ahead, lets fill() queue more and asks the supply for a reader. submit() puts a
 * task in both queue_, which the worker drains, and pending_, from which take() collects it by
 * position. mu_ guards the queue, the stop flag and the task states; cursors, reservations and
 * statistics belong to the calling thread.
 */
#include "zema/dataset/prefetch.h"

#include <algorithm>
#include <chrono>

#include "zema/base/error.h"
#include "zema/base/worker_pool.h"

namespace zema::dataset {

std::optional<reader::PreparedChunk> ChunkPreparer::prepare(ByteView blob, int64_t budget,
                                                            bool quantized) {
  return reader::prepare_chunk(blob, budget, quantized);
}

void PrefetchSettings::check() const {
  if (prefetch_bytes < 0 || prefetch_depth < 1) {
    throw ValueError("prefetch_bytes must be nonnegative and prefetch_depth positive");
  }
  if (prepare_bytes < 0) throw ValueError("prepare_bytes must be nonnegative");
}

std::vector<std::pair<const char*, PrefetchStats::Value>> PrefetchStats::items() const {
  return {{"reads", reads},
          {"bytes", bytes},
          {"waits_seconds", waits_seconds},
          {"peak_pending_bytes", peak_pending_bytes},
          {"prepared", prepared},
          {"prepare_fallbacks", prepare_fallbacks},
          {"peak_prepared_bytes", peak_prepared_bytes}};
}

namespace {

// Lets the constructor's initializer list reject bad settings, so no iterator exists with a
// negative budget or a zero depth.
PrefetchSettings checked(PrefetchSettings s) {
  s.check();
  return s;
}

}  // namespace

ChunkReaderIterator::ChunkReaderIterator(std::vector<format::ChunkEntry> entries,
                                         PrefetchSettings settings, PayloadSource& source,
                                         PayloadPreparer& preparer, ReaderSupply& supply,
                                         PrefetchStats& stats)
    : entries_(std::move(entries)),
      settings_(checked(settings)),
      // A prepared payload may be many times its stored size, so only one is held ahead.
      depth_(settings_.prepare_bytes != 0 ? 1 : static_cast<size_t>(settings_.prefetch_depth)),
      source_(source),
      preparer_(preparer),
      supply_(supply),
      stats_(stats) {}

ChunkReaderIterator::~ChunkReaderIterator() {
  try {
    close();
  } catch (...) {
    // A destructor cannot pass a release's interruption on.
  }
}

size_t ChunkReaderIterator::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

// Runs on the worker without mu_ held. The result carries either the prepared chunk or the stored
// bytes, never both; a payload with neither comes from take() and means nothing was read ahead.
ChunkPayload ChunkReaderIterator::read_payload(const format::ChunkEntry& entry) {
  auto blob = std::make_shared<const std::string>(source_.read_chunk(entry));
  ChunkPayload out;
  if (settings_.prepare_bytes != 0) {
    auto prepared =
        preparer_.prepare(*blob, settings_.prepare_bytes, settings_.prepare_quantized);
    if (prepared) {
      out.prepared = std::make_shared<const reader::PreparedChunk>(std::move(*prepared));
      return out;
    }
  }
  out.blob = std::move(blob);
  return out;
}

void ChunkReaderIterator::work() {
  name_this_thread("zema-payload");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::shared_ptr<Task> task = std::move(queue_.front());
    queue_.pop_front();
    task->state = Task::State::kRunning;
    // The lock is dropped for the read, so the caller can queue, count or stop meanwhile. An
    // exception is kept in the task, since one leaving the thread function would terminate the
    // process.
    lock.unlock();
    ChunkPayload payload;
    std::exception_ptr error;
    try {
      payload = read_payload(*task->entry);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    task->payload = std::move(payload);
    task->error = std::move(error);
    task->state = Task::State::kDone;
    cv_.notify_all();
  }
}

void ChunkReaderIterator::submit(size_t position, uint64_t size) {
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  auto task = std::make_shared<Task>();
  // The task points into entries_, so that vector must not change size while the worker runs.
  task->entry = &entries_[position];
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(task);
  }
  cv_.notify_all();
  pending_.emplace(position, std::make_pair(std::move(task), size));
}

void ChunkReaderIterator::fill() {
  const auto budget = static_cast<uint64_t>(settings_.prefetch_bytes);
  while (budget != 0 && cursor_ < entries_.size() && pending_.size() < depth_) {
    const format::ChunkEntry& entry = entries_[cursor_];
    // A chunk that leaves the cache before its turn is no error: take() finds no task and the
    // supply gets an empty payload.
    if (supply_.cached(entry)) {
      ++cursor_;
      continue;
    }
    const uint64_t size = source_.chunk_size(entry);
    if (size > budget) {  // never read ahead; read when it is reached
      ++cursor_;
      continue;
    }
    // Later, smaller entries are not brought forward: payloads arrive in list order.
    if (reserved_ + size > budget) break;
    // reserved_ and size are each at most the budget, a nonnegative int64_t, so their uint64_t sum
    // cannot wrap.
    submit(cursor_, size);
    reserved_ += size;
    stats_.peak_pending_bytes =
        std::max(stats_.peak_pending_bytes, static_cast<int64_t>(reserved_));
    ++cursor_;
  }
}

ChunkPayload ChunkReaderIterator::take(size_t position) {
  auto it = pending_.find(position);
  if (it == pending_.end()) return {};
  auto [task, size] = std::move(it->second);
  pending_.erase(it);
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return task->state == Task::State::kDone; });
  }
  stats_.waits_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A failed read is rethrown here, when its entry's turn comes, and is left out of reads and
  // bytes; its reservation is cleared by the close() in next().
  if (task->error) std::rethrow_exception(task->error);
  ChunkPayload payload = std::move(task->payload);
  stats_.reads += 1;
  stats_.bytes += static_cast<int64_t>(size);
  if (settings_.prepare_bytes != 0) {
    if (payload.prepared) {
      stats_.prepared += 1;
      stats_.peak_prepared_bytes = std::max(
          stats_.peak_prepared_bytes, static_cast<int64_t>(payload.prepared->estimated_peak_bytes));
    } else {
      stats_.prepare_fallbacks += 1;
    }
  }
  reserved_ -= size;
  return payload;
}

std::optional<ChunkReaderIterator::Item> ChunkReaderIterator::next() {
  if (dataset_closed_) throw ZEMAError("Dataset is closed.");
  if (closed_) return std::nullopt;
  try {
    current_.release();
    if (!started_) {
      started_ = true;
      fill();
    }
    if (next_ == entries_.size()) {
      close();
      return std::nullopt;
    }
    const size_t i = next_++;
    // Taking comes before filling because it frees a slot and its bytes: with four 40-byte chunks,
    // a budget of 100 and depth 2, reserved_ drops from 80 to 40 and chunk 2 brings it back to 80.
    ChunkPayload payload = take(i);
    // Never read an entry at or before the one being consumed.
    cursor_ = std::max(cursor_, i + 1);
    // The worker starts on the next payloads before this entry's reader is built.
    fill();
    current_ = supply_.acquire(entries_[i], std::move(payload));
    return Item{&entries_[i], current_.reader()};
  } catch (...) {
    close();
    throw;
  }
}

void ChunkReaderIterator::stop_worker() {
  {
    // The lock must be gone before join(), because the worker needs it to store its last result. A
    // second call finds an empty queue and no joinable thread.
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& task : queue_) task->state = Task::State::kCancelled;
    queue_.clear();
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();  // after the running read, if any
}

void ChunkReaderIterator::close() {
  if (closed_) return;
  closed_ = true;
  // The worker goes even when releasing the reader passes an interruption on.
  struct StopOnExit {
    ChunkReaderIterator* it;
    ~StopOnExit() {
      it->stop_worker();
      it->pending_.clear();
      it->reserved_ = 0;
    }
  } stop{this};
  current_.release();
}

void ChunkReaderIterator::close_for_closed_dataset() {
  // Set first, so that next() throws from now on instead of reporting a normal end.
  dataset_closed_ = true;
  // The worker reads the container that the dataset is about to close: it goes first.
  stop_worker();
  close();
}

}  // namespace zema::dataset
