/*
 * Tests the decoder by computing the same values along two routes and demanding equal floats, in
 * several places equal bytes. Points are compared with the trainer, windows with points at pixel
 * centres, the tiled decode with a plain loop, and packed weights with their dequantised vector.
 * Most tests share kConfig and seeded random weights, so results repeat from run to run. The rest
 * cover refusals, half-float conversion and the GPU classes on a host without a device.
 */
#include "zema/field/decoder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zema/base/error.h"
#include "zema/base/float16.h"
#include "zema/codec/weights.h"
#include "zema/field/gpu.h"
#include "zema/field/trainer.h"

namespace zema::field {
namespace {

using ::testing::HasSubstr;

// Gives 3 bands * 1 * 2 = 6 outputs and 4 * 2 + 2 * 2 = 12 decoder inputs, the numbers behind the
// literal 6 and 12 used in the tests below.
const char* kConfig = R"({"n_bands": 3, "xy_hash_size": 9, "xy_base_resolution": 8,
  "xy_n_levels": 4, "xy_per_level_scale": 2.0, "xy_features_per_level": 2,
  "t_hash_size": 9, "t_base_resolution": 4, "t_n_levels": 2, "t_per_level_scale": 2.0,
  "t_features_per_level": 2, "spatial_scale": 0.5, "decoder_hidden": 16,
  "n_hidden_layers": 2, "block_size": [1, 2]})";

// The fixed seed returns the same vector on each call for a given field size, so separately built
// decoders can be given identical weights.
std::vector<float> trained_like_weights(const Field& f) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> w(f.n_params());
  for (float& x : w) x = u(rng);
  return w;
}

TEST(Decoder, ForwardMatchesTrainerForward) {
  Trainer trainer(kConfig);
  Decoder decoder(kConfig);
  auto w = trained_like_weights(decoder.field());
  EXPECT_EQ(decoder.load_weights(w), w.size());
  trainer.load_weights(w);
  EXPECT_EQ(decoder.output_dim(), 6);
  EXPECT_EQ(decoder.decoder_in_dim(), 12);
  std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.9f, 0.05f, 1.0f, 0.5f, 0.5f, 0.0f};
  std::vector<float> a(3 * 6), b(3 * 6);
  decoder.forward(coords, a);
  trainer.forward(coords, b);
  // Exact equality, not a tolerance: the decoder and the trainer must agree to the last bit.
  EXPECT_EQ(a, b);
}

// The loader thread keeps swapping in identical weights, so a correct query gives the first result
// each time. A query that saw a half-finished swap could differ.
TEST(Decoder, ForwardIsRepeatableWhileAnotherThreadReloads) {
  Decoder decoder(kConfig);
  const auto w = trained_like_weights(decoder.field());
  decoder.load_weights(w);
  // Large enough that the thread split differs from call to call.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> coords(3 * 100003);
  for (float& x : coords) x = u(rng);
  std::vector<float> first(100003 * 6), again(first.size());
  decoder.forward(coords, first);
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    while (!stop.load()) decoder.load_weights(w);
  });
  int same = 0;
  for (int i = 0; i < 10; ++i) {
    decoder.forward(coords, again);
    // Counted here and checked after the join. A fatal assertion inside the loop would return
    // while the thread is still joinable, and destroying it then calls std::terminate.
    same += again == first ? 1 : 0;
  }
  stop.store(true);
  loader.join();
  EXPECT_EQ(same, 10);
}

// Pixel (c, r) stands for the point ((c + 0.5) / div_w, (r + 0.5) / div_h), clamped to 0 .. 1.
// Columns run from 3 to 9 against a divisor of 9, so the last one, 9.5 / 9, clips to 1.
TEST(Decoder, WindowEqualsForwardAtPixelCentres) {
  Decoder decoder(kConfig);
  decoder.load_weights(trained_like_weights(decoder.field()));
  const int64_t off_c = 3, off_r = 5, width = 7, rows = 4, n = width * rows;
  const double div_w = 9, div_h = 8, t = 0.375;  // the window runs past the right edge
  std::vector<float> window(static_cast<size_t>(n) * 6);
  decoder.forward_window(off_c, off_r, div_w, div_h, width, n, t, window);
  std::vector<float> coords;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      // The arithmetic is done in float, as in the decoder, which narrows its divisors; computing
      // in double could round differently and break the exact comparison.
      coords.push_back(std::clamp((static_cast<float>(off_c + c) + 0.5f) / 9.0f, 0.0f, 1.0f));
      coords.push_back(std::clamp((static_cast<float>(off_r + r) + 0.5f) / 8.0f, 0.0f, 1.0f));
      coords.push_back(0.375f);
    }
  }
  std::vector<float> points(window.size());
  decoder.forward(coords, points);
  EXPECT_EQ(window, points);
  // A zero divisor and a zero width are both refused.
  EXPECT_THROW(decoder.forward_window(0, 0, 0.0, 8, 4, 4, t, window), ValueError);
  EXPECT_THROW(decoder.forward_window(0, 0, 9, 8, 0, 4, t, window), ValueError);
}

// A window decodes pixels in tiles, not in row order: every shape must give the bytes of the
// same pixel centres decoded as points, plain and de-normalised.
struct WindowShape {
  int64_t off_c, off_r, width, n;
};

class WindowOrder : public ::testing::TestWithParam<WindowShape> {};

TEST_P(WindowOrder, EqualsPointsInRowOrder) {
  // Built once and shared by all the shapes, because loading weights does not depend on the
  // parameter. It is left allocated until the process ends.
  static Decoder* decoder = [] {
    auto* d = new Decoder(kConfig);
    d->load_weights(trained_like_weights(d->field()));
    return d;
  }();
  const WindowShape s = GetParam();
  const double div_w = 301, div_h = 97, t = 0.625;
  std::vector<float> coords;
  for (int64_t i = 0; i < s.n; ++i) {
    // Point i lies at column i % width and row i / width, the row order the window output must
    // follow.
    coords.push_back(
        std::clamp((static_cast<float>(s.off_c + i % s.width) + 0.5f) / 301.0f, 0.0f, 1.0f));
    coords.push_back(
        std::clamp((static_cast<float>(s.off_r + i / s.width) + 0.5f) / 97.0f, 0.0f, 1.0f));
    coords.push_back(0.625f);
  }
  const size_t values = static_cast<size_t>(s.n) * 6;
  // One factor and one offset per band, including a negative and a very small scale.
  const std::vector<float> scale = {3.0f, -0.5f, 1e-3f}, offset = {0.25f, -2.0f, 9.0f};
  const OutputAffine affine{scale, offset};
  for (const OutputAffine* a : {static_cast<const OutputAffine*>(nullptr), &affine}) {
    // The two buffers start with different fillers, so an element that either call leaves
    // unwritten shows up as a mismatch.
    std::vector<float> window(values, -7.0f), points(values, 7.0f);
    decoder->forward_window(s.off_c, s.off_r, div_w, div_h, s.width, s.n, t, window, a);
    decoder->forward(coords, points, a);
    // memcmp takes no null pointer, even for no bytes.
    ASSERT_TRUE(values == 0 ||
                std::memcmp(window.data(), points.data(), values * sizeof(float)) == 0)
        << "width " << s.width << ", n " << s.n << (a ? ", de-normalised" : "");
  }
}

// Widths below, at and past a tile's, a column, a last row cut short, fewer points than one
// row, pixels past the divisors (clipped), none, and a row far wider than the queries.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WindowOrder,
    ::testing::Values(WindowShape{0, 0, 1, 300}, WindowShape{3, 5, 7, 7 * 40 + 3},
                      WindowShape{0, 0, 16, 16 * 17}, WindowShape{1, 2, 257, 257 * 2 + 1},
                      WindowShape{0, 0, 600, 600 * 3 + 17}, WindowShape{290, 90, 5, 3},
                      WindowShape{280, 80, 33, 33 * 30}, WindowShape{0, 0, 4, 0},
                      WindowShape{2, 3, int64_t{1} << 40, 5}));

// The decode as a plain loop: a chunk's grid features, then the MLP layer by layer over the
// whole chunk.
std::vector<float> chunk_wide_forward(const Field& f, std::span<const float> params,
                                      const std::vector<float>& coords) {
  // Buffers are laid out with the padded widths as row strides, while in_dim and od are the widths
  // actually used.
  const Mlp& mlp = f.mlp();
  const size_t n = coords.size() / 3, chunk = Field::kChunkRows;
  const size_t pin = static_cast<size_t>(mlp.padded_in()), in_dim = mlp.in_dim();
  const size_t pout = static_cast<size_t>(mlp.padded_out()), od = f.output_dim();
  const std::vector<float> wt = f.transposed_mlp(params);
  std::vector<float> x(chunk * pin), y(chunk * pout), scratch(2 * chunk * mlp.width());
  std::vector<float> out(n * od);
  for (size_t r0 = 0; r0 < n; r0 += chunk) {
    const size_t rows = std::min(chunk, n - r0);
    GridInput in{.coords = coords.data() + r0 * 3};
    // Spatial features go to the first columns of each row; the temporal call below writes right
    // after them in the same row.
    f.spatial().forward(rows, in, params.subspan(0, f.spatial().n_params()), x.data(), pin);
    const HashGrid* t = f.temporal();
    const float s = f.config().spatial_scale;
    // Set after the spatial pass, so it affects the temporal grid alone: x and y are multiplied by
    // spatial_scale and t is left as it is.
    in.scale = {s, s, 1.0f};
    t->forward(rows, in, params.subspan(f.temporal_offset(), t->n_params()),
               x.data() + f.spatial().n_output_dims(), pin);
    // Columns from in_dim up to the padded width are set to 1, not 0. With 12 inputs padded to 16
    // that is four columns per row, and they are refilled for each chunk.
    for (size_t r = 0; r < rows; ++r) std::fill(&x[r * pin + in_dim], &x[(r + 1) * pin], 1.0f);
    mlp.forward(rows, x.data(), wt, y.data(), scratch.data());
    // Copies the od real outputs of each row and drops the padding, closing the gaps between rows.
    for (size_t r = 0; r < rows; ++r) std::copy_n(&y[r * pout], od, &out[(r0 + r) * od]);
  }
  return out;
}

// The decode loop tiles the MLP over a chunk's rows and may de-normalise as it stores; both
// must leave the values of a plain chunk-wide forward followed by the reader's
// de-normalisation, bit for bit, including a last chunk shorter than a tile.
TEST(Decoder, TiledAndDenormalisedDecodeKeepEveryBit) {
  Decoder decoder(kConfig);
  const std::vector<float> weights = trained_like_weights(decoder.field());
  decoder.load_weights(weights);
  // Two whole chunks, then one tile's worth of rows and 5 more, so that the end of the data does
  // not fall on a tile boundary.
  const size_t n = Field::kChunkRows * 2 + Field::kDecodeTileRows + 5;
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> coords(3 * n);
  for (float& x : coords) x = u(rng);
  std::vector<float> tiled(n * 6);
  decoder.forward(coords, tiled);
  const std::vector<float> chunked = chunk_wide_forward(decoder.field(), weights, coords);
  // Fatal, because the de-normalised expectation below is built from these values.
  ASSERT_EQ(0, std::memcmp(tiled.data(), chunked.data(), tiled.size() * sizeof(float)));

  const std::vector<float> scale = {2.5f, -0.75f, 1e3f}, offset = {-1.0f, 0.125f, 7.0f};
  const OutputAffine affine{scale, offset};
  std::vector<float> expected = tiled;
  for (size_t i = 0; i < expected.size(); ++i) {
    // The product is rounded before the offset is added. A fused multiply-add rounds once and
    // could differ in the last bit. Indexing by i % 3 works on the flat buffer because each row
    // has 6 values, a multiple of 3.
    const float v = expected[i] * scale[i % 3];  // output j is band j mod 3 of its block cell
    expected[i] = v + offset[i % 3];
  }
  std::vector<float> denorm(n * 6);
  decoder.forward(coords, denorm, &affine);
  EXPECT_EQ(0, std::memcmp(denorm.data(), expected.data(), denorm.size() * sizeof(float)));

  // A window of 5 columns and 4 rows, to check that the window path de-normalises the same way as
  // the point path.
  std::vector<float> window(20 * 6), window_denorm(20 * 6);
  decoder.forward_window(1, 2, 9, 8, 5, 20, 0.25, window);
  decoder.forward_window(1, 2, 9, 8, 5, 20, 0.25, window_denorm, &affine);
  for (size_t i = 0; i < window.size(); ++i) {
    const float v = window[i] * scale[i % 3];
    ASSERT_EQ(window_denorm[i], v + offset[i % 3]) << i;
  }

  // Four bands do not divide 6 outputs, three scales do not match two offsets, and zero bands are
  // refused outright.
  const std::vector<float> four(4, 1.0f), two(2, 1.0f);
  for (const OutputAffine& bad : {OutputAffine{four, four}, OutputAffine{scale, two},
                                  OutputAffine{{}, {}}}) {
    try {
      decoder.forward(coords, denorm, &bad);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("one scale and one offset per band"));
    }
  }
}

// The buffers here have the right lengths for one point, so the RuntimeError can come from the
// missing weights alone.
TEST(Decoder, RefusesUseBeforeLoadAndWrongLengths) {
  Decoder decoder(kConfig);
  std::vector<float> coords(3), out(6);
  EXPECT_THROW(decoder.forward(coords, out), RuntimeError);
  std::vector<float> short_w(decoder.weight_count() - 1);
  try {
    decoder.load_weights(short_w);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("weights have " + std::to_string(short_w.size()) +
                                    " values, expected " +
                                    std::to_string(decoder.weight_count())));
  }
  // A refused load must not mark the decoder as loaded.
  EXPECT_FALSE(decoder.loaded());
}

// Encodes w as int8 grid segments and a float16 decoder segment, like a stored payload.
struct Pack {
  std::string raw;  // the payload bytes
  // Five words per segment: first byte, first element, element count, element kind and the bits of
  // the float multiplier.
  std::vector<uint32_t> recipe;
  std::vector<float> expected;  // element x multiplier in float32
};

// Writes two int8 segments (kind 0) covering the grid weights, then one float16 segment (kind 2)
// for the MLP. Segments follow each other without gaps in both bytes and elements, as the recipe
// requires.
Pack pack(size_t grid, size_t mlp) {
  Pack p;
  std::mt19937 rng(9);
  const float scales[2] = {100.0f, 50.0f};
  // A split at one third gives segments of different length and multiplier, so a mix-up between
  // them changes the result.
  const size_t split = grid / 3;
  size_t byte = 0, element = 0;
  for (int s = 0; s < 2; ++s) {
    const size_t count = s == 0 ? split : grid - split;
    // The reciprocal is taken in double and then narrowed; the recipe stores the bits of this same
    // float, so expected values match exactly.
    const float mult = static_cast<float>(1.0 / scales[s]);
    p.recipe.insert(p.recipe.end(), {static_cast<uint32_t>(byte), static_cast<uint32_t>(element),
                                     static_cast<uint32_t>(count), 0u,
                                     std::bit_cast<uint32_t>(mult)});
    for (size_t i = 0; i < count; ++i) {
      // Gives -127 .. 127; the value -128 does not occur.
      const int8_t q = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
      p.raw.push_back(static_cast<char>(q));
      p.expected.push_back(static_cast<float>(q) * mult);
    }
    byte += count;
    element += count;
  }
  // Each grid weight takes one byte, so this offset equals the grid count, which for kConfig is
  // 2688 + 1152 = 3840.
  EXPECT_EQ(byte % 2, 0u) << "the 16-bit segment must start at an even byte";
  p.recipe.insert(p.recipe.end(), {static_cast<uint32_t>(byte), static_cast<uint32_t>(element),
                                   static_cast<uint32_t>(mlp), 2u, std::bit_cast<uint32_t>(1.0f)});
  for (size_t i = 0; i < mlp; ++i) {
    // Halves with exponent 14 (0.5 .. 1) and a varying mantissa and sign.
    const uint16_t h = static_cast<uint16_t>((i % 2 ? 0x8000 : 0) | (14 << 10) | (i * 37 % 1024));
    // Low byte first, so the payload is little-endian whatever the host.
    p.raw.push_back(static_cast<char>(h & 0xFF));
    p.raw.push_back(static_cast<char>(h >> 8));
    // Exponent 14 with bias 15 is a factor of 2^-1. For i = 1 the mantissa is 37, giving -(1 + 37
    // / 1024) * 0.5 = -0.51806640625, which float holds exactly.
    p.expected.push_back((i % 2 ? -1.0f : 1.0f) * (1.0f + static_cast<float>(i * 37 % 1024) / 1024.0f) * 0.5f);
  }
  return p;
}

// One decoder dequantises the payload itself and the other gets the expected floats; equal outputs
// mean that both ended up with equivalent weights.
TEST(Decoder, WeightpackEqualsLoadingTheDequantisedVector) {
  Decoder packed(kConfig), plain(kConfig);
  const size_t grid = packed.field().mlp_offset();
  Pack p = pack(grid, packed.field().mlp().n_params());
  // Fatal, because the two loads below need a vector of the full length.
  ASSERT_EQ(p.expected.size(), packed.weight_count());
  EXPECT_EQ(packed.load_weightpack(p.raw, p.recipe), packed.weight_count());
  plain.load_weights(p.expected);
  std::vector<float> coords = {0.3f, 0.6f, 0.2f, 0.8f, 0.1f, 0.9f};
  std::vector<float> a(12), b(12);
  packed.forward(coords, a);
  plain.forward(coords, b);
  EXPECT_EQ(a, b);
}

// One corruption of an otherwise valid recipe, with a fragment of the error it must cause.
struct RecipeCase {
  const char* what;
  int word;        // index of the word to change, or -1 to drop the last segment
  uint32_t value;
  const char* message;
};

class WeightpackRefuses : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(WeightpackRefuses, BeforeTouchingTheWeights) {
  Decoder decoder(kConfig);
  Pack p = pack(decoder.field().mlp_offset(), decoder.field().mlp().n_params());
  const RecipeCase& c = GetParam();
  // Without the last segment the MLP bytes remain in the payload with nothing describing them.
  if (c.word < 0) p.recipe.resize(p.recipe.size() - codec::kRecipeSegmentWords);
  else p.recipe[static_cast<size_t>(c.word)] = c.value;
  try {
    decoder.load_weightpack(p.raw, p.recipe);
    FAIL() << c.what;
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
  }
  // Shows that the recipe was refused before any weights were installed.
  EXPECT_FALSE(decoder.loaded());
}

// Word indices count across segments of five words: 2, 3 and 4 are the first segment's count, kind
// and multiplier, 5 is the second segment's first byte, and 12 is the third segment's count.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightpackRefuses,
    ::testing::Values(
        RecipeCase{"gap between segments", 5, 1, "Quantized recipe does not match the payload"},
        RecipeCase{"unknown kind", 3, 7, "Unknown weight element kind 7"},
        RecipeCase{"empty segment", 2, 0, "Invalid quantization segment size or scale"},
        RecipeCase{"nan multiplier", 4, 0x7FC00000u, "Nonfinite quantization multiplier"},
        RecipeCase{"payload longer than the recipe", -1, 0, "Quantized recipe does not match the payload"},
        RecipeCase{"count beyond the payload", 12, 0xFFFFFFF0u, "do not fit the recipe's 32-bit words"}));

// Half floats have 10 mantissa bits, and subnormals count in steps of 2^-24: 0x0001 is one step
// and 0x03FF, the largest subnormal, is 1023 steps. 0x7C00 is infinity, and a nonzero mantissa
// with the same exponent is NaN.
TEST(Weightpack, HalfConversionCoversSpecialValues) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0xC000), -2.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(half_to_float(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // Compared as bits because -0.0f == 0.0f would hold even if the sign were lost.
  EXPECT_EQ(std::bit_cast<uint32_t>(half_to_float(0x8000)), 0x80000000u);
}

// Expects that neither API finds a device, so it holds just on hosts or builds without one.
TEST(Gpu, ClassesRefuseWithoutADeviceAndConfigErrorsComeFirst) {
  try {
    GpuDecoder d(kConfig, GpuApi::kWgpu);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no usable WGPU device"));
  }
  try {
    GpuTrainer t(kConfig, GpuApi::kCuda);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no usable CUDA device"));
  }
  // Here the bad level count must win over the absent device. The other keys are missing too, but
  // parse_grid reads n_levels first, so the error is a ValueError and not a KeyError.
  EXPECT_THROW(GpuTrainer(R"({"xy_n_levels": 99})", GpuApi::kCuda), ValueError);
  EXPECT_EQ(wgpu_adapters_json(), "[]");
}

}  // namespace
}  // namespace zema::field
