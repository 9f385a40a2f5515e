// Runs a kernel test on every instruction set the build dispatches to.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>

namespace zema::testutil {

// Runs fn once per instruction set compiled in and supported here, then restores dispatch.
template <class Fn>
void on_every_target(Fn&& fn) {
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    fn();
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace zema::testutil
