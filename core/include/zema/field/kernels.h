// SIMD kernels of the field, compiled for every instruction set Highway supports and chosen at
// run time (AVX2, AVX-512, NEON, ...). A plain header with no SIMD types; each kernel has a
// scalar twin used as the reference in tests. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zema/field/config.h"

namespace zema::field {

// C[i][j] (+)= sum_p L[i * lsi + p * lsp] * R[p * rs + j] for i < I, j < J.
// The left operand is read one scalar at a time (broadcast), the right one as vectors, so the
// same kernel serves X * W^T (lsi = row stride, lsp = 1) and dZ^T * X (lsi = 1, lsp = row
// stride). REQUIRES: J, rs and cs multiples of 16.
void gemm_bcast(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                const float* R, size_t rs, float* C, size_t cs, bool accumulate);
// The same with ReLU applied to C as it is stored (a hidden layer's epilogue).
void gemm_bcast_relu(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                     const float* R, size_t rs, float* C, size_t cs, bool accumulate);
void gemm_bcast_scalar(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                       const float* R, size_t rs, float* C, size_t cs, bool accumulate);

// The decode MLP's shape (Mlp's padded widths) and its output's de-normalisation.
struct DecodeMlp {
  size_t in = 0, width = 0, layers = 0, pout = 0;  // padded input, hidden width, hidden layers
  size_t od = 0;                                   // outputs stored per row (<= pout)
  const float* wt = nullptr;  // the transposed matrices back to back (Mlp::transpose)
  // With scale (pout values, as offset) output j is stored as float(y_j * scale[j]) + offset[j].
  const float* scale = nullptr;
  const float* offset = nullptr;
};

// Rows per tile of mlp_decode: each layer runs over a tile at a time.
inline constexpr size_t kDecodeMlpTile = 48;

// The decode MLP over `rows` rows of x (row stride mlp.in): hidden layers with ReLU, the output
// layer without, over tiles of kDecodeMlpTile rows whose activations stay in L1; row r's first
// od outputs go to out_rows[r]. Every value sums its terms in order with one fused
// multiply-add each: the values of Mlp::forward. `scratch` holds
// 2 * kDecodeMlpTile * max(width, pout) floats.
// REQUIRES: in, width and pout multiples of 16, layers >= 1.
void mlp_decode(size_t rows, const float* x, const DecodeMlp& mlp, float* const* out_rows,
                float* scratch);
void mlp_decode_scalar(size_t rows, const float* x, const DecodeMlp& mlp,
                       float* const* out_rows);

// How the training MLP's products store C: as summed, through ReLU (a hidden layer's
// activation), or kept where the layer's activation `mask` (row stride cs) is positive and 0
// elsewhere (ReLU's backward on the gradient the product makes).
enum class GemmStore { kPlain, kRelu, kReluMask };
// gemm_bcast for the training MLP, with register tiles up to 80 columns wide and the store
// above; the same values as gemm_bcast (then relu_backward for kReluMask). REQUIRES: as
// gemm_bcast; mask set for kReluMask.
void gemm_train(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                GemmStore store = GemmStore::kPlain, const float* mask = nullptr);
void gemm_train_scalar(size_t I, size_t P, size_t J, const float* L, size_t lsi, size_t lsp,
                       const float* R, size_t rs, float* C, size_t cs, bool accumulate,
                       GemmStore store = GemmStore::kPlain, const float* mask = nullptr);

// x = max(x, 0). REQUIRES: n multiple of 16.
void relu_inplace(float* x, size_t n);
// d = act > 0 ? d : 0 (ReLU's derivative). REQUIRES: n multiple of 16.
void relu_backward(float* d, const float* act, size_t n);

// y = a * x + y over n floats (gradient reductions).
void axpy(float a, const float* x, float* y, size_t n);

// One dense Adam update over n parameters (constants in docs/field.md); `step_size` is
// lr * sqrt(1 - beta2^t) / (1 - beta1^t).
void adam_update(float* params, const float* grads, float* m, float* v, size_t n,
                 float beta1, float beta2, float epsilon, float step_size);
// adam_update that leaves the n gradients 0 (one pass instead of a second one to zero them);
// the same parameters and moments.
void adam_update_clear(float* params, float* grads, float* m, float* v, size_t n, float beta1,
                       float beta2, float epsilon, float step_size);
void adam_update_scalar(float* params, const float* grads, float* m, float* v, size_t n,
                        float beta1, float beta2, float epsilon, float step_size);

// One grid level over n points: inputs[d][i] is input d of point i (sanitised, see
// hash_grid.h); writes the F interpolated features of point i to out[i * out_stride ..].
// REQUIRES: dims 2 or 3, features 1, 2, 4 or 8.
void grid_level_lookup(size_t n, int dims, int features, const float* const* inputs,
                       const GridLevel& level, const float* table, float* out,
                       size_t out_stride);
// grid_level_lookup for every level of a grid: level l reads params + offset_l * features and
// writes its features at column l * features of each out row. The same values, level by level;
// the levels run as one pipeline, so the next level's entries are fetched ahead.
void grid_levels_lookup(size_t n, int dims, int features, const float* const* inputs,
                        std::span<const GridLevel> levels, const float* params, float* out,
                        size_t out_stride);
void grid_level_lookup_scalar(size_t n, int dims, int features, const float* const* inputs,
                              const GridLevel& level, const float* table, float* out,
                              size_t out_stride);

// Corners of one grid level for the first rows of n points, as the gradient's scatter takes
// them: pos[d][i] is point i's position on axis d (input x level scale + 0.5, rounded to float);
// writes the 2^dims table entries of row i to entries[i * 2^dims ..] and their d-linear weights
// to weights[i * 2^dims ..], corners in the order of hash_grid.cc. Returns the rows done, a
// multiple of the vector length; the caller takes the rest one by one.
size_t grid_level_corners(size_t n, int dims, const float* const* pos, const GridLevel& level,
                          uint32_t* entries, float* weights);

// Name of the instruction set the dispatcher chose ("AVX2", "AVX3", "SSE4", ...).
const char* simd_target_name();

}  // namespace zema::field
