// Private helpers of core/io around GDAL's error state.
#pragma once

#include <cpl_error.h>

#include <string>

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

// GDAL's last message on this thread, or `fallback` when it left none.
inline std::string gdal_message(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  return (msg != nullptr && *msg != '\0') ? std::string(msg) : fallback;
}

}  // namespace zema::io
