// Resident training pools of the CPU trainer: sample sets kept in host memory from which
// training steps draw their batches (plain pools of coords and targets, indexed pools of flat
// positions whose coordinates are generated from the frame geometry), with an optional
// importance CDF. Owned by one Trainer; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zema::field {

class TrainingPools {
 public:
  explicit TrainingPools(int output_dim) : output_dim_(output_dim) {}

  // Adds a plain pool and selects it; returns its sample count.
  size_t upload(std::span<const float> coords, std::span<const float> targets);
  // Adds an indexed pool (targets as float32 words, or float16 pairs when float16) and returns
  // the number of pools. ValueError on sizes that do not match or positions out of range.
  size_t append_indexed(std::span<const uint32_t> positions, std::span<const uint32_t> words,
                        bool float16, std::span<const float> time_values, int64_t spatial_size,
                        int64_t grid_width);
  // Selects pool `index`; returns its sample count. IndexError when out of range.
  size_t select(int64_t index);
  // Sets the selected pool's CDF (one non-decreasing value per sample); returns its length.
  size_t update_cdf(std::span<const float> cdf);
  // Rebuilds the selected pool's CDF from per-sample squared errors raised to alpha.
  size_t refresh_cdf();
  void set_alpha(double alpha);
  void clear();

  size_t count() const { return pools_.size(); }
  size_t total() const;

  // Gathers batch rows i -> sample (start + i * stride) mod size of the selected pool.
  void gather_range(uint64_t start, uint64_t stride, size_t batch, std::vector<float>& coords,
                    std::vector<float>& targets, std::vector<uint32_t>& rows) const;
  // Gathers `batch` random rows (uniform, or by CDF when importance); advances the draw
  // counter that seeds the generator.
  void gather_random(size_t batch, bool importance, std::vector<float>& coords,
                     std::vector<float>& targets, std::vector<uint32_t>& rows);
  // Records per-row squared errors of the rows last trained (refresh_cdf reads them).
  void record_errors(std::span<const uint32_t> rows, std::span<const float> row_errors);

 private:
  struct Pool {
    bool indexed = false;
    std::vector<float> coords;        // plain: n x 3
    std::vector<float> targets;       // n x output_dim
    std::vector<uint32_t> positions;  // indexed
    std::vector<float> times;
    int64_t spatial_size = 0, grid_width = 0;
    std::vector<float> cdf;
    std::vector<float> errors;        // last squared error per sample, +inf when unseen
    size_t size() const { return indexed ? positions.size() : coords.size() / 3; }
  };
  const Pool& selected() const;
  Pool& selected() { return const_cast<Pool&>(std::as_const(*this).selected()); }
  void sample_row(const Pool& pool, size_t k, float* coord, float* target) const;
  // The selected pool, refused when empty, with the three batch buffers sized for `batch`.
  const Pool& begin_batch(size_t batch, std::vector<float>& coords, std::vector<float>& targets,
                          std::vector<uint32_t>& rows) const;

  int output_dim_;
  std::vector<Pool> pools_;
  size_t selected_ = 0;
  double alpha_ = 1.0;
  uint64_t draws_ = 0;
};

}  // namespace zema::field
