// The planner's probe of a GeoTIFF series: a folder of frames listed and dated by their names,
// and the header of the first one in name order read through GDAL, as `zemakit autopilot`
// probes a user's input. An input is one byte k, then k bytes of file names (one per line),
// then the file's bytes, written under each name into a scratch folder; without names the
// file is frame_20200101.tif. Whatever the names and bytes, the probe describes the folder or
// refuses it with zema's errors, in bounded memory and time.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "zema/base/error.h"
#include "zema/base/output.h"
#include "zema/plan/probe.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNames = 8;
constexpr size_t kMaxNameBytes = 64;

fs::path& folder() {
  static fs::path* f = new fs::path();
  return *f;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One plain file name of the line: no separators, no NUL, not "." or "..".
std::string file_name(std::string_view line) {
  std::string name(line.substr(0, kMaxNameBytes));
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  if (name == "." || name == "..") name += '_';
  return name;
}

std::vector<std::string> file_names(std::string_view block) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= block.size() && out.size() < kMaxNames) {
    const size_t end = std::min(block.find('\n', start), block.size());
    std::string name = file_name(block.substr(start, end - start));
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
    start = end + 1;
  }
  if (out.empty()) out.push_back("frame_20200101.tif");
  return out;
}

void remove_folder() {
  std::error_code ec;
  fs::remove_all(folder(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zema::set_output_sink([](std::string_view) {});
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zema_fuzz_probe_XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr);
  folder() = pattern;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t k = std::min<size_t>(static_cast<uint8_t>(input[0]), size - 1);
  const std::vector<std::string> names = file_names(input.substr(1, k));
  const std::string_view bytes = input.substr(1 + k);

  for (const auto& e : fs::directory_iterator(folder())) fs::remove_all(e.path());
  for (const std::string& name : names) {
    std::ofstream(folder() / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  for (const fs::path& target : {folder(), folder() / names.front()}) {
    try {
      const zema::plan::ProbeResult p = zema::plan::probe(target.string());
      check(p.T >= 1 && p.input_files.size() == static_cast<size_t>(p.T));
      check(p.dates.size() == p.input_files.size());
      check(p.H >= 0 && p.W >= 0 && p.n_bands >= 0);
      check(p.file_size_total == p.T * static_cast<int64_t>(bytes.size()));
      const zema::plan::PlanInput in = zema::plan::plan_input(p);
      check(in.earliest <= in.latest && in.n_files == p.T);
    } catch (const zema::Error&) {
    }
  }
  return 0;
}
