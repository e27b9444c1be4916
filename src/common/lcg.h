// The step and range mapping of the process-wide random source (RandomInt), as pure
// functions so their arithmetic can be checked on chosen states. Any thread.
#pragma once

#include <cstdint>

namespace portlyn::common {

// state * 1103515245 + 12345 in double precision, truncated, low 32 bits kept.
std::int32_t LcgStep(std::int32_t state);
// The state read onto lo..hi; never beyond hi, even for the topmost state.
int LcgMap(std::int32_t state, int lo, int hi);

}  // namespace portlyn::common
