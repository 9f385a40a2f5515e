// The probe record of zemakit.encoder.inputscan (ProbeResult): thirteen Python objects, held
// as given, so that a record built by a caller keeps whatever it was given.
#pragma once

#include "bindings/common/py.h"

namespace zema::pyb {

struct ProbeRecord {
  py::object input_folder, input_files, H, W, T, n_bands, dtype, dates, has_nodata, crs, bounds,
      file_size_total, notes;
};

}  // namespace zema::pyb
