#include "zema/field/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/simd_targets.h"
#include "zema/field/config.h"
#include "zema/field/mlp.h"

namespace zema::field {
namespace {

using testutil::random_vector;

using testutil::on_every_target;

enum class Gemm { kPlain, kRelu };

// (I, P, J, transposed-left, accumulate, kernel)
class GemmBcast
    : public ::testing::TestWithParam<std::tuple<size_t, size_t, size_t, bool, bool, Gemm>> {};

TEST_P(GemmBcast, MatchesScalarLoop) {
  auto [I, P, J, transposed, accumulate, kernel] = GetParam();
  const size_t rs = J + 16, cs = J + 32;  // strides wider than the rows
  std::vector<float> L = random_vector(I * P + 64, 1), R = random_vector(P * rs, 2);
  std::vector<float> C = random_vector(I * cs, 3), C_ref = C;
  const size_t lsi = transposed ? 1 : P, lsp = transposed ? I : 1;
  gemm_bcast_scalar(I, P, J, L.data(), lsi, lsp, R.data(), rs, C_ref.data(), cs, accumulate);
  // The register tile's shape must not change a value: each one sums its terms in order with
  // one fused multiply-add each.
  std::vector<float> C_fused = C;
  for (size_t i = 0; i < I; ++i) {
    for (size_t j = 0; j < J; ++j) {
      float acc = accumulate ? C_fused[i * cs + j] : 0.0f;
      for (size_t p = 0; p < P; ++p) acc = std::fma(L[i * lsi + p * lsp], R[p * rs + j], acc);
      C_fused[i * cs + j] = acc;
    }
  }
  if (kernel == Gemm::kRelu) {
    for (size_t i = 0; i < I; ++i) {
      for (size_t j = 0; j < J; ++j) {
        C_ref[i * cs + j] = std::max(C_ref[i * cs + j], 0.0f);
        C_fused[i * cs + j] = C_fused[i * cs + j] > 0.0f ? C_fused[i * cs + j] : 0.0f;
      }
    }
  }
  const std::vector<float> C0 = C;
  on_every_target([&] {
    C = C0;
    (kernel == Gemm::kRelu ? gemm_bcast_relu : gemm_bcast)(I, P, J, L.data(), lsi, lsp,
                                                          R.data(), rs, C.data(), cs, accumulate);
    for (size_t i = 0; i < I; ++i) {
      for (size_t j = 0; j < cs; ++j) {
        const float tol = j < J ? 1e-5f * static_cast<float>(P) : 0.0f;  // padding untouched
        ASSERT_NEAR(C[i * cs + j], C_ref[i * cs + j], tol) << i << "," << j;
      }
    }
    // Targets without fused multiply-adds round each product apart.
    const std::string target = simd_target_name();
    if (target.rfind("AVX", 0) == 0) {
      ASSERT_EQ(0, std::memcmp(C.data(), C_fused.data(), C.size() * sizeof(float))) << target;
    }
  });
}

// Row counts around every target's tile height (3, 6, 8) and column counts of wide and
// narrow blocks.
INSTANTIATE_TEST_SUITE_P(Shapes, GemmBcast,
                         ::testing::Combine(::testing::Values(1, 5, 7, 9, 16, 64),
                                            ::testing::Values(1, 16, 80),
                                            ::testing::Values(16, 48, 64),
                                            ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Gemm::kPlain, Gemm::kRelu)));

// (input width, hidden width, hidden layers, outputs, rows): widths that leave partial column
// tiles, outputs short of a vector and past one, rows short of a register block and of a tile.
class MlpDecode
    : public ::testing::TestWithParam<std::tuple<int, int, int, int, size_t>> {};

TEST_P(MlpDecode, EqualsTheLayerByLayerForwardAndTheScalarLoop) {
  auto [in_dim, width, layers, out_dim, rows] = GetParam();
  const Mlp mlp(in_dim, width, layers, out_dim);
  const size_t pin = static_cast<size_t>(mlp.padded_in()), pout = mlp.padded_out();
  const size_t od = static_cast<size_t>(out_dim), w = static_cast<size_t>(width);
  std::vector<float> wt(mlp.n_params());
  mlp.transpose(random_vector(mlp.n_params(), 14), wt);
  const std::vector<float> x = random_vector(rows * pin, 15);
  std::vector<float> scale = random_vector(pout, 16), offset = random_vector(pout, 17);
  for (float& v : scale) v *= 1e3f;  // large terms make a fused product and sum show
  // The layer-by-layer forward, then the store the reader's de-normalisation rounds apart.
  std::vector<float> y(rows * pout), plain(rows * od), denorm(rows * od);
  std::vector<float> scratch(2 * rows * w);
  mlp.forward(rows, x.data(), wt, y.data(), scratch.data());
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < od; ++j) {
      plain[r * od + j] = y[r * pout + j];
      const float v = y[r * pout + j] * scale[j];
      denorm[r * od + j] = v + offset[j];
    }
  }
  DecodeMlp shape{.in = pin, .width = w, .layers = static_cast<size_t>(layers), .pout = pout,
                  .od = od, .wt = wt.data()};
  std::vector<float> kernel_scratch(2 * kDecodeMlpTile * std::max(w, pout));
  // Rows land where their pointers say: here every other row of a buffer twice as tall, the
  // rows between left untouched.
  auto run = [&](bool affine, bool scalar) {
    shape.scale = affine ? scale.data() : nullptr;
    shape.offset = affine ? offset.data() : nullptr;
    std::vector<float> out(2 * rows * od, -7.0f);
    std::vector<float*> dst(rows);
    for (size_t r = 0; r < rows; ++r) dst[r] = out.data() + 2 * r * od;
    if (scalar) {
      mlp_decode_scalar(rows, x.data(), shape, dst.data());
    } else {
      mlp_decode(rows, x.data(), shape, dst.data(), kernel_scratch.data());
    }
    std::vector<float> got(rows * od);
    for (size_t r = 0; r < rows; ++r) {
      std::copy_n(dst[r], od, got.data() + r * od);
      for (size_t j = 0; j < od; ++j) EXPECT_EQ(dst[r][od + j], -7.0f) << r;
    }
    return got;
  };
  for (const bool affine : {false, true}) {
    const std::vector<float>& expected = affine ? denorm : plain;
    const std::vector<float> fused = run(affine, false);
    ASSERT_EQ(0, std::memcmp(fused.data(), expected.data(), fused.size() * sizeof(float)))
        << (affine ? "de-normalised" : "plain");
    on_every_target([&] {
      const std::vector<float> simd = run(affine, false), ref = run(affine, true);
      const std::string target = simd_target_name();
      if (target.rfind("AVX", 0) == 0) {
        ASSERT_EQ(0, std::memcmp(simd.data(), ref.data(), simd.size() * sizeof(float)))
            << target;
      }
      for (size_t i = 0; i < simd.size(); ++i) {
        ASSERT_NEAR(simd[i], ref[i], 1e-3f * (1.0f + std::abs(ref[i]))) << i;
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MlpDecode,
                         ::testing::Values(std::make_tuple(3, 16, 1, 1, size_t{1}),
                                           std::make_tuple(37, 48, 2, 17, size_t{29}),
                                           std::make_tuple(80, 64, 3, 10, size_t{256}),
                                           std::make_tuple(20, 80, 1, 33, size_t{7}),
                                           std::make_tuple(50, 144, 2, 40, size_t{53})));

TEST(Elementwise, ReluAndItsGradientMatchScalar) {
  const std::vector<float> x = random_vector(64, 4), g = random_vector(64, 5);
  on_every_target([&] {
    std::vector<float> relu = x, grad = g;
    relu_inplace(relu.data(), relu.size());
    relu_backward(grad.data(), x.data(), grad.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(relu[i], std::max(x[i], 0.0f));
      EXPECT_EQ(grad[i], x[i] > 0 ? g[i] : 0.0f);
    }
    std::vector<float> y = random_vector(37, 6), y_ref = y;
    axpy(0.5f, x.data(), y.data(), y.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], y_ref[i] + 0.5f * x[i], 1e-6f);
  });
}

TEST(Adam, MatchesScalarUpdateIncludingTail) {
  const size_t n = 1000 + 3;
  std::vector<float> p = random_vector(n, 7), g = random_vector(n, 8);
  std::vector<float> m = random_vector(n, 9), v = random_vector(n, 10);
  for (float& x : v) x = std::abs(x);
  g[5] = 0.0f;
  m[5] = 0.0f;
  v[5] = 0.0f;  // untouched entry: no movement, no NaN with the tiny epsilon
  auto p2 = p, m2 = m, v2 = v;
  adam_update_scalar(p2.data(), g.data(), m2.data(), v2.data(), n, 0.9f, 0.99f, 1e-15f, 0.01f);
  const auto p0 = p, m0 = m, v0 = v;
  on_every_target([&] {
    p = p0;
    m = m0;
    v = v0;
    adam_update(p.data(), g.data(), m.data(), v.data(), n, 0.9f, 0.99f, 1e-15f, 0.01f);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(p[i], p2[i], 1e-6f);
      ASSERT_NEAR(m[i], m2[i], 1e-7f);
      ASSERT_NEAR(v[i], v2[i], 1e-7f);
    }
    EXPECT_EQ(p[5], p2[5]);
    EXPECT_FALSE(std::string(simd_target_name()).empty());
    // Clearing the gradient as it is read leaves every other byte as the plain update does.
    std::vector<float> pc = p0, gc = g, mc = m0, vc = v0;
    adam_update_clear(pc.data(), gc.data(), mc.data(), vc.data(), n, 0.9f, 0.99f, 1e-15f, 0.01f);
    EXPECT_EQ(0, std::memcmp(pc.data(), p.data(), n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(mc.data(), m.data(), n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(vc.data(), v.data(), n * sizeof(float)));
    EXPECT_EQ(gc, std::vector<float>(n, 0.0f));
  });
}

// All levels of `g` in one call (each level at its offset of one table, its features at its
// columns): the values of the scalar loop.
void expect_levels_match_scalar(const GridConfig& g, size_t n, const float* const* cols) {
  const std::vector<GridLevel> levels = grid_levels(g);
  const size_t features = static_cast<size_t>(g.features_per_level);
  const size_t width = levels.size() * features + 3;
  const std::vector<float> params = random_vector(grid_weight_count(g), 13);
  std::vector<float> ref(n * width, -1.0f);
  for (size_t l = 0; l < levels.size(); ++l) {
    grid_level_lookup_scalar(n, g.n_dims, g.features_per_level, cols, levels[l],
                             params.data() + levels[l].offset * features,
                             ref.data() + l * features, width);
  }
  on_every_target([&] {
    std::vector<float> all(n * width, -1.0f);
    grid_levels_lookup(n, g.n_dims, g.features_per_level, cols, levels, params.data(),
                       all.data(), width);
    const std::string target = simd_target_name();
    if (target.rfind("AVX", 0) == 0) {
      ASSERT_EQ(0, std::memcmp(all.data(), ref.data(), all.size() * sizeof(float))) << target;
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_NEAR(all[i], ref[i], 1e-5f) << i;
  });
}

// (dims, features, log2 table size): dense and hashed levels, tails shorter than a vector.
class GridLookup : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(GridLookup, MatchesScalarLoop) {
  auto [dims, features, log2_table] = GetParam();
  GridConfig g{.n_dims = dims, .n_levels = 4, .features_per_level = features,
               .log2_hashmap_size = log2_table, .base_resolution = 5, .per_level_scale = 2.0f};
  std::vector<GridLevel> levels = grid_levels(g);
  const size_t n = 203;
  std::vector<float> in = random_vector(3 * n, 11);
  for (float& x : in) x = std::abs(x);
  in[0] = 1.0f;  // far edge: dense indices pass the level size
  in[n] = 1.0f;
  in[1] = 8.0f;  // the input limits: dense indices wrap around 2^32
  in[n + 1] = -8.0f;
  in[2 * n + 2] = -8.0f;
  const float* cols[3] = {in.data(), in.data() + n, in.data() + 2 * n};
  for (const GridLevel& lv : levels) {
    std::vector<float> table = random_vector(static_cast<size_t>(lv.entries) * features, 12);
    std::vector<float> ref(n * 8, -1.0f);
    grid_level_lookup_scalar(n, dims, features, cols, lv, table.data(), ref.data(), 8);
    on_every_target([&] {
      std::vector<float> simd(n * 8, -1.0f);
      grid_level_lookup(n, dims, features, cols, lv, table.data(), simd.data(), 8);
      // Bit for bit where the target fuses multiply-adds, so a chunk's scalar tail rounds as
      // its vector rows do; targets without FMA round each product apart.
      const std::string target = simd_target_name();
      if (target.rfind("AVX", 0) == 0) {
        ASSERT_EQ(0, std::memcmp(simd.data(), ref.data(), simd.size() * sizeof(float)))
            << target;
      }
      for (size_t i = 0; i < simd.size(); ++i) ASSERT_NEAR(simd[i], ref[i], 1e-5f) << i;
    });
  }
  EXPECT_TRUE(levels.front().dense);
  if (log2_table == 8) EXPECT_FALSE(levels.back().dense);

  expect_levels_match_scalar(g, n, cols);
}

INSTANTIATE_TEST_SUITE_P(Levels, GridLookup,
                         ::testing::Combine(::testing::Values(2, 3), ::testing::Values(1, 2, 4, 8),
                                            ::testing::Values(8, 14)));

// Levels whose tables outgrow a core's L2 take their rows' prefetches between the sums of the
// step before; small levels before and between them take none. Neither changes a value.
TEST(GridLookupLargeTables, MatchScalarLoopAcrossNearAndFarLevels) {
  const size_t n = 300;  // three tiles of points, the last one short, and a scalar tail
  const std::vector<float> in = random_vector(3 * n, 21);
  std::vector<float> pos(in.size());
  for (size_t i = 0; i < in.size(); ++i) pos[i] = std::abs(in[i]);
  const float* cols[3] = {pos.data(), pos.data() + n, pos.data() + 2 * n};
  for (int dims : {2, 3}) {
    for (int features : {1, 4}) {
      // Resolutions 16, 64, 256, 1024: dense levels of kilobytes, then tables of megabytes
      // (dense at 64^3, hashed at 2^20 entries).
      GridConfig g{.n_dims = dims, .n_levels = 4, .features_per_level = features,
                   .log2_hashmap_size = 20, .base_resolution = 16, .per_level_scale = 4.0f};
      SCOPED_TRACE(::testing::Message() << dims << " dims, " << features << " features");
      expect_levels_match_scalar(g, n, cols);
    }
  }
}

}  // namespace
}  // namespace zema::field
