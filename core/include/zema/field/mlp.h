// The decoder: a fully fused ReLU MLP without biases (tiny-cuda-nn's FullyFusedMLP layout):
// row-major matrices W[out][in], input and output widths padded to multiples of 16. It owns
// nothing but its shape; weights come from the caller's flat buffer. All methods are const and
// safe from several threads at once as long as each thread passes its own scratch.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zema::field {

class Mlp {
 public:
  // REQUIRES: widths validated by FieldConfig (width multiple of 16, hidden_layers >= 1).
  Mlp(int in_dim, int width, int hidden_layers, int out_dim);

  int in_dim() const { return in_dim_; }
  int padded_in() const { return padded_in_; }
  int width() const { return width_; }
  int hidden_layers() const { return hidden_layers_; }
  int out_dim() const { return out_dim_; }
  int padded_out() const { return padded_out_; }
  size_t n_params() const { return n_params_; }

  // Matrix k: rows x cols, starting at offset(k) of the MLP's own parameter span.
  int n_matrices() const { return hidden_layers_ + 1; }
  size_t rows(int k) const;
  size_t cols(int k) const;
  size_t offset(int k) const;

  // The transposed copy of every matrix (W^T[in][out]) that forward reads; build it once per
  // weight change. REQUIRES: params.size() == n_params(), wt.size() == n_params().
  void transpose(std::span<const float> params, std::span<float> wt) const;

  // Floats of scratch that forward_train needs for `rows` rows: one activation buffer per
  // hidden layer.
  size_t activation_floats(size_t rows) const;

  // out[rows][padded_out] = MLP(x[rows][padded_in]), layer by layer (the decode's fused
  // kernel gives the same values). Uses `scratch` of 2 * rows * width floats.
  void forward(size_t rows, const float* x, std::span<const float> wt, float* out,
               float* scratch) const;

  // Forward keeping the hidden activations in `acts` (activation_floats(rows)).
  void forward_train(size_t rows, const float* x, std::span<const float> wt, float* out,
                     float* acts) const;

  // Backward from d_out[rows][padded_out] (padded columns must be 0): adds the weight gradient
  // to grads (n_params()) and writes dL/dx[rows][padded_in] to d_x unless it is null.
  // `scratch` holds 2 * rows * width floats. d_out is not modified.
  void backward(size_t rows, const float* x, const float* acts, const float* d_out,
                std::span<const float> params, std::span<float> grads, float* d_x,
                float* scratch) const;

 private:
  int in_dim_, padded_in_, width_, hidden_layers_, out_dim_, padded_out_;
  size_t n_params_;
};

}  // namespace zema::field
