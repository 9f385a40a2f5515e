// The CPU decoder of one neural field: evaluates points and regular windows from loaded weights
// (float32, or the packed quantised form with its dequantisation recipe). Method names are the
// Python names of zemakit._native.EngineDecoder. Thread-safe: queries share a lock and run at
// the same time, a load takes it alone, so a load never frees weights a query is reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "zema/base/bytes.h"
#include "zema/field/field.h"
#include "zema/field/table_memory.h"

namespace zema::field {

class Decoder {
 public:
  explicit Decoder(std::string_view config_json);
  explicit Decoder(FieldConfig config);
  virtual ~Decoder();

  const Field& field() const { return field_; }
  int output_dim() const { return field_.output_dim(); }
  int decoder_in_dim() const { return field_.config().decoder_in_dim(); }
  size_t weight_count() const { return field_.n_params(); }
  bool loaded() const;

  // ValueError unless w.size() == weight_count(); returns the count.
  size_t load_weights(std::span<const float> w);
  // Dequantises raw with the 5-word recipe (codec/recipe_dequantize.h) and loads the result;
  // ValueError when the recipe does not describe raw or its count differs from weight_count().
  size_t load_weightpack(ByteView raw, std::span<const uint32_t> recipe);

  // out: n x output_dim for coords n x 3. RuntimeError before any weights are loaded. With
  // `affine` (per band, see OutputAffine) the values come out de-normalised; ValueError unless
  // scale and offset have the same non-zero length dividing output_dim.
  void forward(std::span<const float> coords, std::span<float> out,
               const OutputAffine* affine = nullptr) const;
  // n queries of a regular grid (docs/field.md, Coordinates) into out (n x output_dim).
  // ValueError for width < 1, n < 0 or non-positive divisors.
  void forward_window(int64_t off_c, int64_t off_r, double div_w, double div_h, int64_t width,
                      int64_t n, double t_val, std::span<float> out,
                      const OutputAffine* affine = nullptr) const;

  // Benchmark only: the decode MLP alone (Field::forward_mlp) over features
  // (n x decoder_in_dim) into out (n x output_dim); ValueError for other sizes.
  void forward_mlp(std::span<const float> features, std::span<float> out) const;

 private:
  Field field_;
  mutable std::shared_mutex mu_;  // guards params_, wt_ and loaded_
  TableVector<float> params_;
  std::vector<float> wt_;
  bool loaded_ = false;
};

}  // namespace zema::field
