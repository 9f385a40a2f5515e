#include "zema/field/mlp.h"

#include <algorithm>
#include <utility>

#include "zema/field/kernels.h"

namespace zema::field {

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
  float* b = scratch + n * w;
  gemm_bcast(n, pin, w, x, pin, 1, wt.data() + offset(0), w, a, w, false);
  relu_inplace(a, n * w);
  for (int k = 1; k < hidden_layers_; ++k) {
    gemm_bcast(n, w, w, a, w, 1, wt.data() + offset(k), w, b, w, false);
    relu_inplace(b, n * w);
    std::swap(a, b);
  }
  gemm_bcast(n, w, pout, a, w, 1, wt.data() + offset(hidden_layers_), pout, out, pout, false);
}

void Mlp::forward_train(size_t n, const float* x, std::span<const float> wt, float* out,
                        float* acts) const {
  const size_t w = static_cast<size_t>(width_), pin = static_cast<size_t>(padded_in_),
               pout = static_cast<size_t>(padded_out_);
  float* h = acts;
  gemm_bcast(n, pin, w, x, pin, 1, wt.data() + offset(0), w, h, w, false);
  relu_inplace(h, n * w);
  for (int k = 1; k < hidden_layers_; ++k) {
    float* next = h + n * w;
    gemm_bcast(n, w, w, h, w, 1, wt.data() + offset(k), w, next, w, false);
    relu_inplace(next, n * w);
    h = next;
  }
  gemm_bcast(n, w, pout, h, w, 1, wt.data() + offset(hidden_layers_), pout, out, pout, false);
}

void Mlp::backward(size_t n, const float* x, const float* acts, const float* d_out,
                   std::span<const float> params, std::span<float> grads, float* d_x,
                   float* scratch) const {
  const size_t w = static_cast<size_t>(width_), pin = static_cast<size_t>(padded_in_),
               pout = static_cast<size_t>(padded_out_);
  const int last = hidden_layers_;
  auto act = [&](int k) { return acts + static_cast<size_t>(k) * n * w; };  // h_{k+1}
  float* g = scratch;
  float* g2 = scratch + n * w;
  // Output layer.
  gemm_bcast(pout, n, w, d_out, 1, pout, act(last - 1), w, grads.data() + offset(last), w, true);
  gemm_bcast(n, pout, w, d_out, pout, 1, params.data() + offset(last), w, g, w, false);
  relu_backward(g, act(last - 1), n * w);
  for (int k = last - 1; k >= 1; --k) {
    gemm_bcast(w, n, w, g, 1, w, act(k - 1), w, grads.data() + offset(k), w, true);
    gemm_bcast(n, w, w, g, w, 1, params.data() + offset(k), w, g2, w, false);
    relu_backward(g2, act(k - 1), n * w);
    std::swap(g, g2);
  }
  gemm_bcast(w, n, pin, g, 1, w, x, pin, grads.data() + offset(0), pin, true);
  if (d_x != nullptr) {
    gemm_bcast(n, w, pin, g, w, 1, params.data() + offset(0), pin, d_x, pin, false);
  }
}

}  // namespace zema::field
