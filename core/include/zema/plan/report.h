// The plan report: the text that explains a plan (the input, the tiling, the grid sizes
// against the tile extent or block grid, the decoder, the estimates and the downgrades).
// UTF-8, lines joined by "\n" with none at the end. Pure; safe from any thread.
#pragma once

#include <string>

#include "zema/base/json.h"
#include "zema/plan/probe.h"

namespace zema::plan {

// The report of a plan whose parameters, estimates and downgrades are `params`, `estimated`
// and `downgrades` (an array of objects with "rule" and "msg"). A missing required key is a
// KeyError naming it, a block side below 1 a ValueError; no partial text is returned.
std::string build_report(const PlanInput& probe, const Json& params, const Json& estimated,
                         const Json& downgrades, bool feasible);

}  // namespace zema::plan
