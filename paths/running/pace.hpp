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

#include <algorithm>

namespace orvel::paths {

// Steps between two checks: a fraction of a millisecond of native work (a
// step that makes a match takes about a microsecond), so a signal is handled
// and a waiting thread served well within the interpreter's 5 ms switch
// interval; the check itself costs a few nanoseconds.
inline constexpr unsigned pace_interval = 1024;
inline unsigned pace_countdown = pace_interval;
// Counts the checks that may have run Python code: a loop that keeps
// something it read from the data re-reads it when this has moved.
inline unsigned long pace_rounds = 0;

// The bit of PyThreadState.eval_breaker that a thread waiting for the
// interpreter sets once a switch interval has passed without a switch
// (CPython 3.13's Include/internal/pycore_ceval.h).
inline constexpr uintptr_t gil_drop_request = 1;

// Handles pending signals, then hands the interpreter to a thread that asked
// for it, as the eval loop does between two instructions: releasing the lock
// while that request is set waits until the other thread has taken it.
// Releasing it on every check instead would starve the waiting thread: each
// release and retake counts as a switch, so its request would never be made,
// and the lock is retaken before it wakes.
[[gnu::cold, gnu::noinline]] inline int pace_slow() noexcept {
    pace_countdown = pace_interval;
    ++pace_rounds;
    if (PyErr_CheckSignals() < 0) {
        return -1;
    }
    PyThreadState* state = PyThreadState_GetUnchecked();
    if ((__atomic_load_n(&state->eval_breaker, __ATOMIC_RELAXED) & gil_drop_request) != 0) {
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
    }
    return 0;
}

// 0 to go on; -1 with the exception a signal handler raised.
inline int pace() noexcept {
    if (--pace_countdown != 0) [[likely]] {
        return 0;
    }
    return pace_slow();
}

// std::reverse, paced: the children of a list of millions are reversed on
// the stack of a walk in one go. 0, or -1 with the exception a signal
// handler raised (the range then partly reversed).
template <class Iterator>
int reverse_paced(Iterator first, Iterator last) noexcept {
    while (first != last && first != --last) {
        std::iter_swap(first, last);
        ++first;
        if (pace() < 0) {
            return -1;
        }
    }
    return 0;
}

[[gnu::cold, gnu::noinline]] inline int raise_dict_changed(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "dictionary %s during iteration", what);
    return -1;
}

// `for key, value in d.items()` over an exact dict, paced: a change made to
// the dict meanwhile raises what the dict's own iterator raises.
class DictWalk {
public:
    explicit DictWalk(PyObject* dict) noexcept : dict_(dict), used_(PyDict_GET_SIZE(dict)), left_(used_) {}

    // 1 with `key` and `value` set (borrowed: valid until the next call), 0 at
    // the end, -1 with an exception set.
    int next(PyObject*& key, PyObject*& value) noexcept {
        if (pace() < 0) {
            return -1;
        }
        if (PyDict_GET_SIZE(dict_) != used_) [[unlikely]] {
            used_ = -1;  // as the iterator does: the state sticks
            return raise_dict_changed("changed size");
        }
        if (!PyDict_Next(dict_, &pos_, &key, &value)) {
            return 0;
        }
        if (left_ == 0) [[unlikely]] {
            return raise_dict_changed("keys changed");
        }
        --left_;
        return 1;
    }

private:
    PyObject* dict_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t used_;
    Py_ssize_t left_;
};

// `sequence[i]` for an exact list or tuple, or IndexError as indexing raises
// it (a list may have shrunk while a loop went through it).
inline PyObject* item_at(PyObject* sequence, Py_ssize_t i) noexcept {
    bool list = PyList_Check(sequence);
    if (i >= Py_SIZE(sequence)) [[unlikely]] {
        PyErr_SetString(PyExc_IndexError, list ? "list index out of range" : "tuple index out of range");
        return nullptr;
    }
    return list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
}

}  // namespace orvel::paths
