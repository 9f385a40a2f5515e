// Private helpers of core/io around GDAL's error state.
#pragma once

#include <cpl_error.h>

#include <string>
#include <vector>

namespace zema::io {

// Silences GDAL's messages on this thread for the scope (they become the exceptions we
// throw instead) and clears the last error so that a failure reports its own message.
class QuietGdal {
 public:
  QuietGdal() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
  QuietGdal(const QuietGdal&) = delete;
  QuietGdal& operator=(const QuietGdal&) = delete;
};

// Like QuietGdal, but keeps GDAL's messages for the scope, so an error of ours can give
// GDAL's reason even when GDAL went on (a Zarr array it skipped) or said more than once.
class GdalMessages {
 public:
  GdalMessages() {
    CPLPushErrorHandlerEx(&collect, this);
    CPLErrorReset();
  }
  ~GdalMessages() { CPLPopErrorHandler(); }
  GdalMessages(const GdalMessages&) = delete;
  GdalMessages& operator=(const GdalMessages&) = delete;

  // Failures, then warnings, each once, in the order GDAL gave them.
  const std::vector<std::string>& failures() const { return failures_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  static void CPL_STDCALL collect(CPLErr level, CPLErrorNum, const char* msg) {
    auto* self = static_cast<GdalMessages*>(CPLGetErrorHandlerUserData());
    if (self == nullptr || msg == nullptr || level < CE_Warning) return;
    auto& list = level == CE_Warning ? self->warnings_ : self->failures_;
    for (const auto& m : list) {
      if (m == msg) return;
    }
    list.emplace_back(msg);
  }

  std::vector<std::string> failures_, warnings_;
};

// GDAL's last message on this thread, or `fallback` when it left none.
inline std::string gdal_message(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  return (msg != nullptr && *msg != '\0') ? std::string(msg) : fallback;
}

}  // namespace zema::io
