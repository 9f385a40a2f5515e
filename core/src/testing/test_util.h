// Helpers shared by the C++ tests: a temporary folder, whole-file reads, the message of an
// expected exception and the threads a component left behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zema/base/output.h"

namespace zema::testutil {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zema-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The what() of the E that f throws; a test failure when it throws nothing.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected an exception";
  return "";
}

// The system names of this process's threads that start with `prefix` (the system keeps 15
// characters of a name), read once.
inline std::vector<std::string> listed_threads(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// How many threads named `prefix`... are alive once every joined one is gone: a joined thread
// stays listed until the system reaps it, an instant later, so the list is read again until
// it is empty. A thread still running keeps it from emptying; after `patience` the count
// still listed is returned.
inline int threads_left(const std::string& prefix,
                        std::chrono::seconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::vector<std::string> names = listed_threads(prefix);
  while (!names.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    names = listed_threads(prefix);
  }
  return static_cast<int>(names.size());
}

// Collects the lines core prints while it lives.
class PrintedLines {
 public:
  PrintedLines() {
    set_output_sink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  ~PrintedLines() { set_output_sink({}); }
  const std::vector<std::string>& get() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace zema::testutil
