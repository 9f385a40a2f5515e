#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/simd_targets.h"
#include "zema/field/kernels.h"

namespace zema::field {
namespace {

using testutil::random_vector;

// (I, P, J, transposed-left)
class GemmTrain : public ::testing::TestWithParam<std::tuple<size_t, size_t, size_t, bool>> {};

// Every store, with and without accumulation: the scalar loop's values within rounding, and
// bit for bit what gemm_bcast then the separate ReLU passes give on the same target (the
// training MLP's results must not move when its tiles change).
TEST_P(GemmTrain, MatchesScalarAndTheDecodeKernel) {
  auto [I, P, J, transposed] = GetParam();
  const size_t rs = J + 16, cs = J + 32;  // strides wider than the rows
  const std::vector<float> L = random_vector(I * P + 64, 1), R = random_vector(P * rs, 2);
  const std::vector<float> C0 = random_vector(I * cs, 3);
  std::vector<float> mask = random_vector(I * cs, 4);
  for (size_t k = 0; k < mask.size(); k += 7) mask[k] = k % 2 ? 0.0f : -0.0f;
  mask[mask.size() / 2] = NAN;  // a NaN activation passes no gradient, as relu_backward
  const size_t lsi = transposed ? 1 : P, lsp = transposed ? I : 1;
  for (const GemmStore store : {GemmStore::kPlain, GemmStore::kRelu, GemmStore::kReluMask}) {
    for (const bool accumulate : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "store " << static_cast<int>(store)
                                        << (accumulate ? ", accumulate" : ""));
      std::vector<float> ref = C0;
      gemm_train_scalar(I, P, J, L.data(), lsi, lsp, R.data(), rs, ref.data(), cs, accumulate,
                        store, mask.data());
      testutil::on_every_target([&] {
        std::vector<float> C = C0;
        gemm_train(I, P, J, L.data(), lsi, lsp, R.data(), rs, C.data(), cs, accumulate, store,
                   mask.data());
        for (size_t i = 0; i < I; ++i) {
          for (size_t j = 0; j < cs; ++j) {
            const float tol = j < J ? 1e-5f * static_cast<float>(P) : 0.0f;  // padding untouched
            ASSERT_NEAR(C[i * cs + j], ref[i * cs + j], tol) << i << "," << j;
          }
        }
        std::vector<float> twin = C0;
        (store == GemmStore::kRelu ? gemm_bcast_relu : gemm_bcast)(
            I, P, J, L.data(), lsi, lsp, R.data(), rs, twin.data(), cs, accumulate);
        if (store == GemmStore::kReluMask) {
          for (size_t i = 0; i < I; ++i) {
            relu_backward(twin.data() + i * cs, mask.data() + i * cs, J);
          }
        }
        ASSERT_EQ(0, std::memcmp(C.data(), twin.data(), C.size() * sizeof(float)));
      });
    }
  }
}

// Rows around every tile height (3, 5, 6, 8) and columns of every block width: 16 to 80 and
// mixes of blocks (144 = 64 + 80, 176 = 2 x 64 + 48).
INSTANTIATE_TEST_SUITE_P(Shapes, GemmTrain,
                         ::testing::Combine(::testing::Values(1, 4, 7, 11, 64),
                                            ::testing::Values(1, 16, 80),
                                            ::testing::Values(16, 32, 48, 64, 80, 144, 176),
                                            ::testing::Bool()));

}  // namespace
}  // namespace zema::field
