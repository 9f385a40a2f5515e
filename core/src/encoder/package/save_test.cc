/*
 * Drives both save entry points against a fake set of steps that records its calls and can be told
 * to fail at a chosen one. The parameterized suite injects one failure per case, checks the error,
 * the restored model and the empty directory, then saves again with the same object. The two
 * remaining tests pin the successful paths: step order, stored metrics, file names and printed
 * lines.
 */
#include "zema/encoder/package/save.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_save_steps.h"
#include "testing/test_util.h"
#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/format/container.h"

namespace zema::encoder {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeSaveSteps;
using testutil::TempDir;

using Lines = testutil::PrintedLines;

// Directory iteration order is unspecified, so the names are sorted to allow exact comparison.
// Subdirectories are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Both entry points of a save, to one target in `dir`.
struct Entry {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* target;
  void (*save)(SaveSteps&, const fs::path&, SaveSettings);
};
// The lambdas capture nothing and so convert to plain function pointers. They hide that one entry
// takes a string and the other a path, and they drop the SavedBlob result.
const Entry kEntries[] = {
    {"container", "cube.zema",
     [](SaveSteps& s, const fs::path& p, SaveSettings o) { save_container(s, p.string(), o); }},
    {"chunk_blob", "cube.zemac",
     [](SaveSteps& s, const fs::path& p, SaveSettings o) { save_chunk_blob(s, p, o); }},
};

struct Failure {
  const char* step;  // a SaveSteps step, or "forward" for the decoder's own query
  bool residuals;    // the save asks for residuals
  int restores;      // times the trained model is put back: once the decoder was swapped in
};
// The restore count follows the step order: a failure up to and including the swap gives 0, while
// one during measuring or later gives 1. For dataset_meta, chunk_meta and frame that one restore
// is the normal one, done before the step is reached.
const Failure kFailures[] = {
    {"pixel_shape", false, 0}, {"weights", false, 0}, {"mask", true, 0},
    {"swap", false, 0},        {"metrics", false, 1}, {"residuals", true, 1},
    {"forward", false, 1},     {"forward", true, 1},  {"dataset_meta", true, 1},
    {"chunk_meta", false, 1},  {"frame", true, 1},
};

// Combine pairs 2 entries with 11 failures, which makes 22 cases.
class FailedSave : public ::testing::TestWithParam<std::tuple<Entry, Failure>> {};

// Whatever step fails, its error reaches the caller unchanged, nothing is written, the
// trained model is back, and the next save of the same compressor works.
TEST_P(FailedSave, LeavesNoFileAndTheModelRestored) {
  const auto& [entry, failure] = GetParam();
  TempDir dir;
  const fs::path target = dir.path() / entry.target;
  FakeSaveSteps steps;
  const std::string message = std::string("injected at ") + failure.step;
  // A decoder query fails through the fake device, while the named steps look up their error in
  // the fail map. Both routes have to surface as a ValueError with the same message.
  if (std::string(failure.step) == "forward") {
    steps.device.fail_at("forward", ErrorKind::kValue, message, /*device_failure=*/false);
  } else {
    steps.fail[failure.step] = std::make_exception_ptr(ValueError(message));
  }
  SaveSettings settings;
  settings.save_residuals = failure.residuals;
  Lines lines;
  EXPECT_EQ(testutil::message_of<ValueError>([&] { entry.save(steps, target, settings); }),
            message);
  EXPECT_EQ(steps.model, "trainer");
  // Counted before the second save below, which adds a restore of its own to the same call list.
  EXPECT_EQ(std::count(steps.calls.begin(), steps.calls.end(), "restore"), failure.restores);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Both injection routes are reset because either may have been armed. Reusing the same steps
  // object shows that the failed save left no state that blocks the next one.
  steps.fail.clear();
  steps.device.recover();
  entry.save(steps, target, settings);
  EXPECT_EQ(steps.model, "trainer");
  // Contains rather than an exact list, because a container save with residuals also writes a
  // rectified file.
  EXPECT_THAT(names_in(dir.path()), ::testing::Contains(entry.target));
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedSave,
                         ::testing::Combine(::testing::ValuesIn(kEntries),
                                            ::testing::ValuesIn(kFailures)),
                         [](const auto& info) {
                           const Entry& e = std::get<0>(info.param);
                           const Failure& f = std::get<1>(info.param);
                           // The suffix keeps the names unique: "forward" is listed twice and
                           // gives container_forward_metrics and container_forward_residuals.
                           return std::string(e.name) + "_" + f.step + "_" +
                                  (f.residuals ? "residuals" : "metrics");
                         });

// The order of the steps, the measuring inside the swap, where the figures go, and the lines.
TEST(Save, ContainerWithResidualsStoresBothChunks) {
  TempDir dir;
  FakeSaveSteps steps;
  Lines lines;
  SaveSettings settings;
  settings.save_residuals = true;
  // The retired mode also exercises the fallback, whose warning is expected as the first printed
  // line.
  settings.mask_mode = "dynamic-xor";
  const fs::path target = dir.path() / "cube.ZEMA";
  save_container(steps, target.string(), settings);
  // The fake does not record pass_metrics, so the two calls made after the second chunk_meta do
  // not show up in this list.
  EXPECT_THAT(steps.calls,
              ElementsAre("pixel_shape", "weights", "mask", "swap", "residuals", "restore",
                          "dataset_meta", "chunk_meta", "chunk_meta", "frame", "frame"));
  // The standard file keeps the upper-case extension as given, while the rectified name ends in
  // lower case. '-' sorts before '.', which puts the rectified file first.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("cube-rectified.zema", "cube.ZEMA"));
  auto std_chunk = format::read_chunk_bytes(
      format::Container::open(target)->read_chunk("chunks/t0000_y0000_x0000.zemac"));
  auto rect_chunk =
      format::read_chunk_bytes(format::Container::open(dir.path() / "cube-rectified.zema")
                                   ->read_chunk("chunks/t0000_y0000_x0000.zemac"));
  // The standard chunk carries the figures from before the residuals. The rectified chunk carries
  // both sets, with the earlier one under its own key.
  EXPECT_EQ(std_chunk.chunk_meta.extras, (Json{{"quality_metrics", {{"source", "model"}}}}));
  EXPECT_EQ(rect_chunk.chunk_meta.extras,
            (Json{{"quality_metrics", {{"source", "residual"}}},
                  {"quality_metrics_pre_residual", {{"source", "model"}}}}));
  EXPECT_EQ(std_chunk.residual_bytes, "");
  EXPECT_EQ(rect_chunk.residual_bytes, "residuals");
  EXPECT_EQ(std_chunk.weights_bytes, rect_chunk.weights_bytes);
  const auto& got = lines.get();
  EXPECT_EQ(got.front(), "Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.");
  EXPECT_EQ(got[1], "Packaging ZEMA assets...");
  // Only the last three lines are compared, so lines printed between packaging and saving are left
  // open.
  EXPECT_THAT(std::vector<std::string>(got.end() - 3, got.end()),
              ElementsAre("=== Saving Standard Version: " + target.string() + " ===",
                          "=== Saving Rectified Version: " +
                              (dir.path() / "cube-rectified.zema").string() + " ===",
                          "All Versions Saved."));
}

TEST(Save, ChunkBlobWithoutOutliersIsTheStandardChunk) {
  TempDir dir;
  FakeSaveSteps steps;
  // Residuals are requested but have nothing to correct, which leads to the branch that stores the
  // standard chunk.
  steps.outliers = 0;
  Lines lines;
  SaveSettings settings;
  settings.save_residuals = true;
  // The "deep" directory does not exist yet, so the save has to create it.
  const fs::path target = dir.path() / "deep" / "t.zemac";
  const SavedBlob saved = save_chunk_blob(steps, target, settings);
  EXPECT_FALSE(saved.chunk.has_residuals);
  EXPECT_EQ(saved.bytes, fs::file_size(target));
  EXPECT_EQ(format::read_chunk_bytes(testutil::slurp(target)).residual_bytes, "");
  EXPECT_THAT(lines.get(), ::testing::Contains(
                               " -> 0 outliers: saved as no-residual chunk (has_residuals=False)"));
  EXPECT_EQ(lines.get().back(),
            " -> chunk blob written: " + target.string() + "  (" + mebibytes(saved.bytes) + " MB)");
}

}  // namespace
}  // namespace zema::encoder
