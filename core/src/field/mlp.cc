/*
 * Runs a fully connected ReLU network over batches of n rows, forward and backward, with its
 * matrices packed back to back in one flat buffer. The forward passes read a copy in which
 * transpose has flipped each matrix in place of its own offset, while backward reads the
 * untransposed parameters. For training, forward_train fills the activations that backward then
 * needs, with the same n and x. At least one hidden layer is assumed throughout.
 */
#include "zema/field/mlp.h"

#include <algorithm>
#include <utility>

#include "zema/field/kernels.h"

namespace zema::field {

// Input and output widths round up to multiples of 16, so 37 becomes 48 and 17 becomes 32. The
// hidden width is kept as given and must already be such a multiple, because gemm_train writes
// whole blocks of 16 columns.
Mlp::Mlp(int in_dim, int width, int hidden_layers, int out_dim)
    : in_dim_(in_dim),
      padded_in_((in_dim + 15) / 16 * 16),
      width_(width),
      hidden_layers_(hidden_layers),
      out_dim_(out_dim),
      padded_out_((out_dim + 15) / 16 * 16) {
  n_params_ = offset(n_matrices());
}

size_t Mlp::rows(int k) const {
  return static_cast<size_t>(k == hidden_layers_ ? padded_out_ : width_);
}

size_t Mlp::cols(int k) const { return static_cast<size_t>(k == 0 ? padded_in_ : width_); }

size_t Mlp::offset(int k) const {
  if (k == 0) return 0;
  size_t w = static_cast<size_t>(width_);
  size_t off = w * static_cast<size_t>(padded_in_);
  // Matrix 0 is already counted in off, hence the minus one. With padded input 48, width 48, two
  // hidden layers and padded output 32, offsets 0 to 3 are 0, 2304, 4608 and 6144, the last being
  // the parameter count.
  int hidden = std::min(k, hidden_layers_) - 1;
  off += static_cast<size_t>(hidden) * w * w;
  if (k > hidden_layers_) off += static_cast<size_t>(padded_out_) * w;
  return off;
}

void Mlp::transpose(std::span<const float> params, std::span<float> wt) const {
  for (int k = 0; k < n_matrices(); ++k) {
    const size_t r = rows(k), c = cols(k), off = offset(k);
    const float* src = params.data() + off;
    float* dst = wt.data() + off;
    for (size_t i = 0; i < r; ++i) {
      for (size_t j = 0; j < c; ++j) dst[j * r + i] = src[i * c + j];
    }
  }
}

size_t Mlp::activation_floats(size_t rows) const {
  return rows * static_cast<size_t>(width_) * static_cast<size_t>(hidden_layers_);
}

void Mlp::forward(size_t n, const float* x, std::span<const float> wt, float* out,
                  float* scratch) const {
  const size_t w = static_cast<size_t>(width_), pin = static_cast<size_t>(padded_in_),
               pout = static_cast<size_t>(padded_out_);
  float* a = scratch;
  // Scratch holds two n * w halves, since a layer cannot write over the activations it is still
  // reading.
  float* b = scratch + n * w;
  gemm_bcast_relu(n, pin, w, x, pin, 1, wt.data() + offset(0), w, a, w, false);
  for (int k = 1; k < hidden_layers_; ++k) {
    gemm_bcast_relu(n, w, w, a, w, 1, wt.data() + offset(k), w, b, w, false);
    std::swap(a, b);
  }
  gemm_bcast(n, w, pout, a, w, 1, wt.data() + offset(hidden_layers_), pout, out, pout, false);
}

void Mlp::forward_train(size_t n, const float* x, std::span<const float> wt, float* out,
                        float* acts) const {
  const size_t w = static_cast<size_t>(width_), pin = static_cast<size_t>(padded_in_),
               pout = static_cast<size_t>(padded_out_);
  // The training kernels' wider tiles; the same values as forward's.
  auto train_layer = [&](bool relu, size_t P, size_t J, const float* L, const float* R,
                         float* C) {
    gemm_train(n, P, J, L, P, 1, R, J, C, J, false, relu ? GemmStore::kRelu : GemmStore::kPlain);
  };
  float* h = acts;
  train_layer(true, pin, w, x, wt.data() + offset(0), h);
  for (int k = 1; k < hidden_layers_; ++k) {
    // Each layer's activations stay in acts, one n * w block after another, for backward to read.
    float* next = h + n * w;
    train_layer(true, w, w, h, wt.data() + offset(k), next);
    h = next;
  }
  train_layer(false, w, pout, h, wt.data() + offset(hidden_layers_), out);
}

void Mlp::backward(size_t n, const float* x, const float* acts, const float* d_out,
                   std::span<const float> params, std::span<float> grads, float* d_x,
                   float* scratch) const {
  const size_t w = static_cast<size_t>(width_), pin = static_cast<size_t>(padded_in_),
               pout = static_cast<size_t>(padded_out_);
  const int last = hidden_layers_;
  auto act = [&](int k) { return acts + static_cast<size_t>(k) * n * w; };  // h_{k+1}
  // Weight gradient dW_k += dZ_k^T h_k (rows of the tile in order, one FMA each).
  auto weight_grad = [&](int k, const float* dz, size_t rows, const float* h, size_t cols) {
    float* gk = grads.data() + offset(k);
    // Strides 1 and rows read dz as its transpose. The product adds to grads, so the caller must
    // zero them before a fresh sum.
    gemm_train(rows, n, cols, dz, 1, rows, h, cols, gk, cols, true);
  };
  // Input gradient dZ_k W_k, through ReLU's backward on h_k when the layer below has one.
  auto input_grad = [&](int k, const float* dz, size_t rows, size_t cols, float* out,
                        const float* mask) {
    const float* wk = params.data() + offset(k);
    gemm_train(n, rows, cols, dz, rows, 1, wk, cols, out, cols, false,
               mask != nullptr ? GemmStore::kReluMask : GemmStore::kPlain, mask);
  };
  float* g = scratch;
  float* g2 = scratch + n * w;
  weight_grad(last, d_out, pout, act(last - 1), w);
  input_grad(last, d_out, pout, w, g, act(last - 1));
  for (int k = last - 1; k >= 1; --k) {
    weight_grad(k, g, w, act(k - 1), w);
    input_grad(k, g, w, w, g2, act(k - 1));
    // g now holds the gradient for layer k - 1, and the old buffer is free to be overwritten.
    std::swap(g, g2);
  }
  weight_grad(0, g, w, x, pin);
  if (d_x != nullptr) input_grad(0, g, w, pin, d_x, nullptr);
}

}  // namespace zema::field
