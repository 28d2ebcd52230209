// The pace of native loops over user data: they behave as the Python loops
// they stand for, in which a signal handler runs and other threads take the
// interpreter between two steps.
//
// Every loop calls `pace()` once per element, at a point where it holds no
// borrowed pointer into the data and re-reads whatever it iterates (a size,
// a dict's position) afterwards: a signal handler or another thread may have
// run Python code in between. The count is one for the whole process, so
// nested small loops add up like one large one; it is only touched with the
// interpreter's lock held.
#pragma once

#include "ref.hpp"

namespace orvel::paths {

// Steps between two checks: a few microseconds of native work.
inline constexpr unsigned pace_interval = 4096;
inline unsigned pace_countdown = pace_interval;

// Handles pending signals, then lets a thread that waits for the interpreter
// take it (releasing the lock hands it over when another thread has asked
// for it, and costs a few atomic operations when none has).
[[gnu::cold, gnu::noinline]] inline int pace_slow() noexcept {
    pace_countdown = pace_interval;
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    return 0;
}

// 0 to go on; -1 with the exception a signal handler raised.
inline int pace() noexcept {
    if (--pace_countdown != 0) [[likely]] {
        return 0;
    }
    return pace_slow();
}

}  // namespace orvel::paths
