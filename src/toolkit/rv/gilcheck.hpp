// The GIL's entry check, below every other toolkit header so that rv/hostapi.hpp and
// rv/toolkit.hpp can ask it too (rv/lockorder.hpp, which includes them, holds the other checks).
#pragma once

namespace rv::lockorder {

/// Whether the entry checks run (rv/lockorder.hpp).
__attribute__((visibility("default"))) extern bool g_entry_checks;

namespace detail {
__attribute__((visibility("default"))) void gil_missing(const char* func);
}  // namespace detail

/// At the entry of a function that needs the GIL: a report (in the style of a take against the
/// order, naming `func`) when the calling thread does not hold it. Outside the entry checks it
/// costs one predictable branch.
inline void assert_gil_held(const char* func = __builtin_FUNCTION()) {
    if (__builtin_expect(g_entry_checks, false)) detail::gil_missing(func);
}

}  // namespace rv::lockorder
