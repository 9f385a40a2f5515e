// The C++ side of zemakit.encoder.sources.DataSource, the base class of the package's data
// sources. It holds nothing: sources derive from it so that the data-source layer can tell
// them by isinstance. Shared by the modules whose classes derive from it; the module that
// defines such a class imports zemakit.encoder.sources first.
#pragma once

namespace zema::pyb {

struct DataSource {
  virtual ~DataSource() = default;
};

}  // namespace zema::pyb
