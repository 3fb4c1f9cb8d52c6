// The monotonic clock in milliseconds, for the steps that measure intervals (download stalls
// and retries, event timestamps). Each of them keeps its own test seam in front of it.
#pragma once

#include <cstdint>

/// Milliseconds of CLOCK_MONOTONIC.
uint64_t UPDATE_MonotonicMs();
