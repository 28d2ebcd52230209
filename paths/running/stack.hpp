// Stack headroom: what native recursion has left of the thread's C stack.
//
// Python levels bound the native recursion as jsonpath-ng's own code is
// bounded (depth.hpp), but a raised recursion limit lets that go on far
// past what the C stack holds. A plan's own steps run over frames on the
// heap (executor.hpp), but a plan that reaches itself through a node's own
// method starts a run within a run, which costs some hundreds of bytes of C
// stack a level, where jsonpath-ng's Python-to-Python calls cost none. So every level also checks
// the stack itself, as CPython's own C recursion guard does: the current
// stack pointer against the low end of the thread's stack (pthread_getattr_np,
// read once per thread), and RecursionError once less than `stack_margin`
// is left, enough for whatever one level runs before it checks again (the
// node's own method, the interpreter's frames, raising the error itself).
#pragma once

#include "ref.hpp"

#include <pthread.h>

// glibc 2.32 and 2.34 gave these two functions new symbol versions (when
// pthread moved into libc) for the same code: bind their first ones, so
// that the modules run on any glibc from 2.14 up, as their other symbols do.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvel::paths {

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEL_STACK_SANITIZED 1
#endif
#endif

// The sanitizers' frames are several times larger.
#ifdef ORVEL_STACK_SANITIZED
inline constexpr std::uintptr_t stack_margin = 256 * 1024;
#else
inline constexpr std::uintptr_t stack_margin = 64 * 1024;
#endif

struct StackBound {
    std::uintptr_t low = 0;   // the lowest address a level may start at; 0: not known (no check)
    std::uintptr_t high = 0;  // the top of the stack
    bool read = false;
};

inline thread_local StackBound stack_bound;

// The bound of the thread that ran native code last, with its thread: only
// touched with the interpreter's lock held, so a level reads no thread-local
// storage (a call into the dynamic linker from an extension module) while
// the same thread goes on. A thread that ends may leave its descriptor to a
// new one: the bound counts only while the stack pointer lies within it.
inline pthread_t last_thread{};
inline StackBound last_bound;

// Reads the thread's stack once. A stack of unknown size is not checked;
// a small one keeps at least half of itself for use.
[[gnu::cold, gnu::noinline]] inline void read_stack_bound(StackBound& bound) noexcept {
    bound.read = true;
    bound.low = 0;
    bound.high = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr && size != 0) {
        bound.low = reinterpret_cast<std::uintptr_t>(base) + std::min<std::uintptr_t>(stack_margin, size / 2);
        bound.high = reinterpret_cast<std::uintptr_t>(base) + size;
    }
    pthread_attr_destroy(&attr);
}

[[gnu::cold, gnu::noinline]] inline bool stack_left_slow(std::uintptr_t here) noexcept {
    StackBound& bound = stack_bound;
    if (!bound.read) {
        read_stack_bound(bound);
    }
    last_thread = pthread_self();
    last_bound = bound;
    if (here < bound.low) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
        return false;
    }
    return true;
}

// Whether the thread's stack has room for another level; false with
// RecursionError set.
inline bool stack_left() noexcept {
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (pthread_equal(pthread_self(), last_thread) && here >= last_bound.low && here < last_bound.high) [[likely]] {
        return true;
    }
    return stack_left_slow(here);
}

}  // namespace orvel::paths
