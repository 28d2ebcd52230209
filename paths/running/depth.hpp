// The depth of native recursion: a native step that stands for a node's
// Python method takes a level of the interpreter's Python recursion count, as
// the call of that method would, so an expression that contains itself (or a
// chain deep enough to exhaust jsonpath-ng's recursion) raises jsonpath-ng's
// RecursionError at the same depth, long before the thread's stack runs out.
//
// `Py_EnterRecursiveCall` is not that count: it counts the C recursion
// budget, which is several times larger, and its message differs. The
// interpreter takes a level when it pushes a Python frame (`remaining-- <= 0`
// raises); `Level` does the same with the thread state's counters.
//
// Each level also checks the C stack (stack.hpp): with the recursion limit
// raised far enough, the stack runs short before the levels do, and that
// raises the same RecursionError.
#pragma once

#include "ref.hpp"
#include "stack.hpp"

namespace orvel::paths {

[[gnu::cold, gnu::noinline]] inline void raise_recursion() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
}

// Whether `needed` levels are left (a leaf's own method and the calls it
// makes), and room on the stack; false with RecursionError set.
inline bool levels_left(int needed) noexcept {
    if (PyThreadState_GetUnchecked()->py_recursion_remaining < needed) [[unlikely]] {
        raise_recursion();
        return false;
    }
    return stack_left();
}

// Holds `taken` levels of the thread's recursion count for its lifetime,
// whose owner has made sure that they are left.
class LevelsHeld {
public:
    LevelsHeld(PyThreadState* state, int taken) noexcept : state_(state), taken_(taken) {
        state_->py_recursion_remaining -= taken_;
    }
    LevelsHeld(const LevelsHeld&) = delete;
    LevelsHeld& operator=(const LevelsHeld&) = delete;
    ~LevelsHeld() { state_->py_recursion_remaining += taken_; }

private:
    PyThreadState* state_;
    int taken_;
};

// Takes `taken` levels for its lifetime, once at least `needed` are left (a
// leaf's own method goes deeper than the one level it takes: jsonpath-ng's
// Fields.find calls _find_base, which calls get_field_datum, ...). `ok()`
// is false, with RecursionError set, when too few are left or the stack
// runs short.
class Level {
public:
    Level(int taken, int needed) noexcept : state_(PyThreadState_GetUnchecked()) {
        if (state_->py_recursion_remaining < needed || !stack_left()) [[unlikely]] {
            if (state_->py_recursion_remaining < needed) {
                raise_recursion();
            }
            state_ = nullptr;
            return;
        }
        state_->py_recursion_remaining -= taken;
        taken_ = taken;
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() {
        if (state_ != nullptr) {
            state_->py_recursion_remaining += taken_;
        }
    }
    bool ok() const noexcept { return state_ != nullptr; }

private:
    PyThreadState* state_;
    int taken_ = 0;
};

}  // namespace orvel::paths
