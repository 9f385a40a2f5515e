/*
 * Checks the field engine and its trainer against independent evidence. A slow scalar model
 * recomputes outputs row by row, central differences of the loss confirm the gradients, and seeded
 * runs are compared bit for bit across thread counts. The helpers build a JSON configuration,
 * weights and coordinates from fixed seeds, so a failure repeats. Parameters lie in one flat
 * vector, spatial grid first, then the temporal grid, then the MLP, and both the model and the
 * tests depend on that order.
 */
#include "zema/field/field.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "zema/base/threads.h"
#include "zema/field/trainer.h"

namespace zema::field {
namespace {

// The field written out from docs/field.md, one point at a time, sharing no code with the
// engine.
struct Reference {
  explicit Reference(const FieldConfig& c) : c(c) {}

  // Interpolates each level multilinearly from 2^n_dims corners and writes the levels' features
  // side by side in out. The offset counts entries, not floats, so it is multiplied by
  // features_per_level when params is indexed.
  void grid(const GridConfig& g, const float* p, const float* params, float* out) const {
    const uint64_t table = uint64_t{1} << g.log2_hashmap_size;
    uint64_t offset = 0;
    for (int l = 0; l < g.n_levels; ++l) {
      const float raw = exp2f(static_cast<float>(l) * log2f(g.per_level_scale)) *
                        static_cast<float>(g.base_resolution);
      // The lattice uses the rounded-up resolution while positions scale with the fractional one:
      // base 6 and scale 1.5 give raw 13.5 and res 14 at level 2.
      const uint64_t res = static_cast<uint64_t>(std::ceil(raw));
      uint64_t size = 1;
      // Capping at table + 1 prevents overflow yet still marks the level as too big. With a table
      // of 256, res 6 gives size 36, 40 entries and a dense level; res 48 gives 257, clipped to
      // 256 entries and hashed.
      for (int d = 0; d < g.n_dims; ++d) size = std::min<uint64_t>(size * res, table + 1);
      const uint64_t entries = std::min((size + 7) / 8 * 8, table);
      const bool dense = size <= entries;
      for (int f = 0; f < g.features_per_level; ++f) out[l * g.features_per_level + f] = 0;
      for (int corner = 0; corner < (1 << g.n_dims); ++corner) {
        float w = 1.0f;
        uint32_t idx = 0, stride = 1;
        const uint32_t primes[3] = {1u, 2654435761u, 805459861u};
        for (int d = 0; d < g.n_dims; ++d) {
          const float pos = std::fma(p[d], raw - 1.0f, 0.5f);
          // Going through int32_t lets a negative cell wrap to unsigned; converting a negative
          // float straight to uint32_t is undefined.
          const uint32_t gd =
              static_cast<uint32_t>(static_cast<int32_t>(std::floor(pos))) + ((corner >> d) & 1);
          const float frac = pos - std::floor(pos);
          w *= ((corner >> d) & 1) ? frac : 1.0f - frac;
          if (dense) {
            idx += gd * stride;
            stride *= static_cast<uint32_t>(res);
          } else {
            idx ^= gd * primes[d];
          }
        }
        // A dense level needs the modulo too. At p = (1, 1) with res 6 the position is 5.5, so the
        // upper corner is (6, 6), index 42, which wraps to entry 2 of 40.
        const uint64_t e = idx % entries;
        for (int f = 0; f < g.features_per_level; ++f) {
          out[l * g.features_per_level + f] +=
              w * params[(offset + e) * g.features_per_level + f];
        }
      }
      offset += entries;
    }
  }

  // Infinity becomes 0, not the limit 8, because the finiteness test comes before the clamp.
  static float sanitise(float v) { return std::isfinite(v) ? std::clamp(v, -8.0f, 8.0f) : 0.0f; }

  std::vector<float> forward(const float* raw, const std::vector<float>& params) const {
    // Slots past the grid features keep the value 1, which gives the bias-free layers a constant
    // input.
    std::vector<float> x(static_cast<size_t>(c.padded_in()), 1.0f);
    const float xyz[3] = {sanitise(raw[0]), sanitise(raw[1]), raw[2]};
    grid(c.spatial, xyz, params.data(), x.data());
    size_t off = grid_weight_count(c.spatial);
    if (!c.disable_temporal) {
      // The scale is applied before the clamp: 20 * 0.75 = 15 becomes 8, while clamping first
      // would give 6.
      const float p3[3] = {sanitise(raw[0] * c.spatial_scale), sanitise(raw[1] * c.spatial_scale),
                           sanitise(raw[2])};
      grid(c.temporal, p3, params.data() + off, x.data() + c.spatial.n_output_dims());
      off += grid_weight_count(c.temporal);
    }
    const float* w = params.data() + off;
    std::vector<float> h = x;
    // Runs n_hidden_layers + 1 matrix products; the last one has the padded output width and skips
    // the ReLU.
    for (int k = 0; k <= c.n_hidden_layers; ++k) {
      const size_t rows = k == c.n_hidden_layers ? static_cast<size_t>(c.padded_out())
                                                 : static_cast<size_t>(c.decoder_hidden);
      std::vector<float> next(rows, 0.0f);
      for (size_t o = 0; o < rows; ++o) {
        // Summing in double keeps the model's own rounding far below the test tolerance.
        double acc = 0;
        for (size_t i = 0; i < h.size(); ++i) acc += static_cast<double>(w[o * h.size() + i]) * h[i];
        next[o] = k == c.n_hidden_layers ? static_cast<float>(acc)
                                         : std::max(static_cast<float>(acc), 0.0f);
      }
      // Must run before h is replaced, since h.size() is still this layer's input width.
      w += rows * h.size();
      h = std::move(next);
    }
    h.resize(static_cast<size_t>(c.output_dim()));
    return h;
  }

  // Held by reference, so the configuration must outlive this object.
  const FieldConfig& c;
};

std::string config_text(int xy_hash, int xy_levels, int xy_f, float xy_scale, bool temporal,
                        int t_f, int hidden, int layers, int bands, int bh, int bw) {
  return "{\"n_bands\": " + std::to_string(bands) + ", \"xy_hash_size\": " +
         std::to_string(xy_hash) + ", \"xy_base_resolution\": 6, \"xy_n_levels\": " +
         std::to_string(xy_levels) + ", \"xy_per_level_scale\": " + std::to_string(xy_scale) +
         ", \"xy_features_per_level\": " + std::to_string(xy_f) +
         ", \"t_hash_size\": 9, \"t_base_resolution\": 3, \"t_n_levels\": 3, "
         "\"t_per_level_scale\": 2.0, \"t_features_per_level\": " + std::to_string(t_f) +
         ", \"spatial_scale\": 0.75, \"decoder_hidden\": " + std::to_string(hidden) +
         ", \"n_hidden_layers\": " + std::to_string(layers) + ", \"disable_temporal\": " +
         (temporal ? "false" : "true") + ", \"block_size\": [" + std::to_string(bh) + ", " +
         std::to_string(bw) + "]}";
}

// Weights before grid_params fall within 0.5 of zero and the rest within 0.2.
std::vector<float> random_params(size_t n, size_t grid_params, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = u(rng) * (k < grid_params ? 0.5f : 0.2f);
  return p;
}

// Needs n of at least 2, because the fixed corner values fill parts of rows 0 and 1.
std::vector<float> random_coords(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> c(n * 3);
  for (float& x : c) x = u(rng);
  c[0] = 0.0f;  // the corners of the unit square reach the last grid cell
  c[1] = 1.0f;
  c[3] = 1.0f;
  c[4] = 1.0f;
  c[5] = 1.0f;
  return c;
}

// Rows outside the unit cube and non-finite ones, which the engine sanitises.
void add_wild_rows(std::vector<float>& c) {
  // Appends three rows that cover values beyond the clamp limit, NaN, infinity and mild overshoot.
  c.insert(c.end(), {-3.0f, 20.0f, 0.5f, NAN, 0.5f, INFINITY, 1.5f, -0.25f, -1e30f});
}

class FieldForward : public ::testing::TestWithParam<std::string> {};

TEST_P(FieldForward, MatchesReferenceOnDenseAndHashedLevels) {
  FieldConfig c = FieldConfig::parse(GetParam());
  Field field(c);
  ASSERT_EQ(field.n_params(), c.weight_count());
  bool dense = false, hashed = false;
  // The conditional yields one of the two flags as an lvalue, so each level sets the flag of its
  // kind.
  for (const GridLevel& lv : field.spatial().levels()) (lv.dense ? dense : hashed) = true;
  EXPECT_TRUE(dense && hashed);

  auto params = random_params(field.n_params(), field.mlp_offset(), 11);
  auto coords = random_coords(697, 12);
  add_wild_rows(coords);
  const size_t n = coords.size() / 3;  // several chunks and a partial one
  std::vector<float> out(n * static_cast<size_t>(c.output_dim()));
  field.forward(coords, params, field.transposed_mlp(params), out);
  Reference ref(field.config());
  for (size_t r = 0; r < n; ++r) {
    auto want = ref.forward(coords.data() + r * 3, params);
    for (size_t j = 0; j < want.size(); ++j) {
      // The tolerance is absolute near zero and relative for large values: 1e-4 at 0, 4e-4 at 3.
      ASSERT_NEAR(out[r * want.size() + j], want[j], 1e-4f * (1.0f + std::abs(want[j])))
          << "row " << r << " output " << j;
    }
  }
}

// Each configuration must mix dense and hashed levels or the test fails. In the fourth,
// resolutions 6, 18 and 54 need 36, 324 and 2916 entries, and only the last exceeds the table of
// 512.
INSTANTIATE_TEST_SUITE_P(
    Configs, FieldForward,
    ::testing::Values(config_text(8, 4, 2, 2.0f, false, 2, 32, 1, 2, 1, 1),   // 2-D only
                      config_text(8, 4, 2, 2.0f, true, 2, 64, 2, 3, 1, 1),    // with 3-D grid
                      config_text(9, 5, 4, 1.5f, true, 4, 32, 3, 3, 2, 2),    // 2x2 blocks
                      config_text(9, 3, 1, 3.0f, true, 8, 16, 2, 1, 2, 1),    // F = 1 and 8
                      config_text(8, 4, 8, 2.0f, true, 1, 48, 1, 10, 1, 1)));

const std::string kSmall = config_text(8, 4, 2, 2.0f, true, 2, 16, 2, 2, 1, 1);

TEST(FieldGradients, AgreeWithFiniteDifferences) {
  Trainer trainer(kSmall);
  const Field& field = trainer.field();
  auto params = random_params(field.n_params(), field.mlp_offset(), 21);
  trainer.load_weights(params);
  const size_t n = 300;
  auto coords = random_coords(n, 22);
  std::vector<float> targets(n * 2);
  for (size_t r = 0; r < n; ++r) {
    targets[r * 2] = std::sin(6.0f * coords[r * 3]);
    targets[r * 2 + 1] = coords[r * 3 + 1] * coords[r * 3 + 2];
  }
  targets[7] = NAN;  // row 3 takes no part
  // Unequal weights expose a gradient that ignores or swaps the bands.
  const float lw[2] = {1.5f, 0.5f};
  trainer.set_loss_weights(lw);
  std::vector<float> grads(field.n_params());
  const double loss = trainer.loss_and_gradients(coords, targets, grads);
  // The differences below use mse_loss, so it has to be the very function whose gradient was
  // taken.
  EXPECT_EQ(loss, trainer.mse_loss(coords, targets));

  // Largest gradients of each segment, checked by central differences in double loss.
  auto check_segment = [&](size_t begin, size_t end, int picks) {
    std::vector<size_t> idx;
    for (size_t k = begin; k < end; ++k) idx.push_back(k);
    // Large gradients stand clear of rounding in the loss difference. The segment must hold at
    // least picks parameters.
    std::partial_sort(idx.begin(), idx.begin() + picks, idx.end(),
                      [&](size_t a, size_t b) { return std::abs(grads[a]) > std::abs(grads[b]); });
    for (int i = 0; i < picks; ++i) {
      const size_t k = idx[static_cast<size_t>(i)];
      // A ReLU kink inside the step spoils one difference, rarely both.
      auto central = [&](float h) {
        // Starting from a fresh copy keeps all other parameters unperturbed. The trainer is left
        // with shifted weights, which is harmless because grads was filled beforehand.
        auto p = params;
        p[k] = params[k] + h;
        trainer.load_weights(p);
        const double up = trainer.mse_loss(coords, targets);
        p[k] = params[k] - h;
        trainer.load_weights(p);
        const double down = trainer.mse_loss(coords, targets);
        return (up - down) / (2.0 * h);
      };
      // For parameters below 1 in size the steps are 2e-3 and, on the second try, 5e-4.
      const float h = 2e-3f * std::max(1.0f, std::abs(params[k]));
      const double fd1 = central(h), fd2 = central(h / 4);
      const double fd = std::abs(fd1 - grads[k]) < std::abs(fd2 - grads[k]) ? fd1 : fd2;
      EXPECT_NEAR(grads[k], fd, 2e-2 * std::abs(fd) + 1e-6) << "parameter " << k;
    }
  };
  // Segments are ranked separately so that one with larger gradients cannot crowd out the others.
  check_segment(0, field.temporal_offset(), 6);
  check_segment(field.temporal_offset(), field.mlp_offset(), 6);
  check_segment(field.mlp_offset(), field.n_params(), 10);
}

TEST(FieldLoss, SkipsRowsWithNonFiniteTargets) {
  Trainer trainer(kSmall);
  trainer.initialize_weights(5);
  auto coords = random_coords(40, 31);
  std::vector<float> targets(80, 0.25f);
  std::vector<float> grads_all(trainer.weight_count()), grads_kept(trainer.weight_count());
  // Rows 0..19 alone versus all rows with rows 20..39 poisoned.
  std::vector<float> kept_coords(coords.begin(), coords.begin() + 60);
  // Copied before the poisoning below, so these 20 rows stay finite.
  std::vector<float> kept_targets(targets.begin(), targets.begin() + 40);
  // Only one output per row is spoiled, alternating between the two: row 20 gets NaN in its first,
  // row 21 infinity in its second. The whole row must still drop out.
  for (size_t r = 20; r < 40; ++r) targets[r * 2 + (r % 2)] = r % 3 ? NAN : INFINITY;
  const double all = trainer.loss_and_gradients(coords, targets, grads_all);
  const double kept = trainer.loss_and_gradients(kept_coords, kept_targets, grads_kept);
  // Holds only if the mean divides by the valid rows; dividing by all 40 would halve the loss.
  EXPECT_NEAR(all, kept, 1e-12);
  for (size_t k = 0; k < grads_all.size(); ++k) ASSERT_NEAR(grads_all[k], grads_kept[k], 1e-9f);

  std::fill(targets.begin(), targets.end(), NAN);  // nothing valid: zero, not NaN
  EXPECT_EQ(trainer.loss_and_gradients(coords, targets, grads_all), 0.0);
  // The buffer still held the first call's gradients, so zeros show that it is overwritten even
  // when no row counts.
  for (float g : grads_all) ASSERT_EQ(g, 0.0f);
}

TEST(FieldInit, SeedDecidesTheWeightsAndRangesFollowTheLayout) {
  Trainer a(kSmall), b(kSmall);
  a.initialize_weights(42);
  b.initialize_weights(42);
  EXPECT_TRUE(std::equal(a.weights().begin(), a.weights().end(), b.weights().begin()));
  b.initialize_weights(43);
  EXPECT_FALSE(std::equal(a.weights().begin(), a.weights().end(), b.weights().begin()));
  const Field& f = a.field();
  float grid_max = 0, mlp_max = 0;
  for (size_t k = 0; k < f.mlp_offset(); ++k) grid_max = std::max(grid_max, std::abs(a.weights()[k]));
  for (size_t k = f.mlp_offset(); k < f.n_params(); ++k) mlp_max = std::max(mlp_max, std::abs(a.weights()[k]));
  EXPECT_LE(grid_max, 1e-4f);
  // The lower bounds catch weights left at zero or drawn from too narrow a range.
  EXPECT_GT(grid_max, 0.5e-4f);
  // The Glorot uniform bound for 16 inputs and 16 outputs, about 0.433.
  EXPECT_LE(mlp_max, std::sqrt(6.0f / (16 + 16)));
  EXPECT_GT(mlp_max, 0.1f);
}

std::vector<float> train_a_few_steps(int threads, const std::string& config) {
  // The limit lasts as long as this object, so it has to span the trainer's whole life.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            static_cast<size_t>(threads));
  Trainer t(config);
  t.initialize_weights(7);
  const size_t n = 5000;
  for (int step = 0; step < 3; ++step) {
    // Seeds depend on the step alone, so runs with different thread counts see identical batches.
    auto coords = random_coords(n, 40 + static_cast<uint32_t>(step));
    std::vector<float> targets(n * 2);
    for (size_t r = 0; r < n; ++r) {
      targets[r * 2] = coords[r * 3];
      targets[r * 2 + 1] = coords[r * 3 + 1] - coords[r * 3 + 2];
    }
    t.train_step(coords, targets, 1e-2);
  }
  EXPECT_EQ(t.step(), 3u);
  return {t.weights().begin(), t.weights().end()};
}

class FieldTrainingThreads : public ::testing::TestWithParam<std::string> {};

TEST_P(FieldTrainingThreads, IsDeterministicForEveryThreadCount) {
  const int cores = static_cast<int>(usable_cpus());
  const auto one = train_a_few_steps(1, GetParam());
  // One thread is repeated here to catch differences between runs as well as between thread
  // counts.
  for (int threads : {1, 4, 8, cores}) {
    for (int again = 0; again < 2; ++again) {
      const auto w = train_a_few_steps(threads, GetParam());
      // Compares bits, so even 0.0 against -0.0 fails.
      ASSERT_EQ(0, std::memcmp(one.data(), w.data(), one.size() * sizeof(float)))
          << threads << " threads, run " << again;
    }
  }
}

// With regions of 4096 entries, the first configuration's tables of at most 1024 have one region
// each. The second's spatial levels at resolutions 96 and 192 hold 9216 and 32768 entries, hence 3
// and 8 regions.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldTrainingThreads,
    ::testing::Values(config_text(10, 5, 2, 2.0f, true, 2, 32, 2, 2, 1, 1),
                      // levels of several table regions take the parallel gradient
                      config_text(15, 6, 4, 2.0f, true, 8, 32, 2, 2, 1, 1)));

TEST(FieldTraining, FitsASmoothTwoBandFunction) {
  Trainer t(config_text(12, 6, 2, 1.6f, true, 2, 32, 2, 2, 1, 1));
  t.initialize_weights(42);
  auto f = [](const float* p, float* out) {
    out[0] = 0.5f + 0.3f * std::sin(3.0f * p[0]) * std::cos(2.0f * p[1]);
    out[1] = 0.2f + 0.4f * p[0] * p[1] + 0.2f * p[2];
  };
  const size_t n = 2048;
  double first = 0, last = 0;
  for (int step = 0; step < 2000; ++step) {
    auto coords = random_coords(n, 100 + static_cast<uint32_t>(step));
    std::vector<float> targets(n * 2);
    for (size_t r = 0; r < n; ++r) f(coords.data() + r * 3, targets.data() + r * 2);
    double loss = t.train_step(coords, targets, 5e-3);
    if (step == 0) first = loss;
    last = loss;
  }
  // A high starting loss makes the final bound meaningful: the error must fall at least fiftyfold.
  EXPECT_GT(first, 1e-2);
  // Seed 9 lies outside the training seeds 100 to 2099, so the fit is judged on fresh points.
  auto coords = random_coords(4096, 9);
  std::vector<float> targets(4096 * 2);
  for (size_t r = 0; r < 4096; ++r) f(coords.data() + r * 3, targets.data() + r * 2);
  EXPECT_LT(t.mse_loss(coords, targets), 2e-4) << "last training loss " << last;
}

}  // namespace
}  // namespace zema::field
