// The executor: a plan's Child and Descendants steps run over an explicit
// stack of frames on the heap, not by recursion on the C stack, whatever
// a step's matches are made of (matches for find and find_or_create,
// places for the walks on values).
//
// In Python terms, the two nodes that run other nodes are:
//
//     class Child:
//         def find(self, datum):
//             return [submatch
//                     for subdata in self.left.find(datum)
//                     if not isinstance(subdata, AutoIdForDatum)
//                     for submatch in self.right.find(subdata)]
//
//     class Descendants:
//         def find(self, datum):
//             stack = self.left.find(datum)[::-1]
//             matches = []
//             while stack:
//                 datum = stack.pop()
//                 matches.extend(self.right.find(datum))
//                 stack.extend(<the datums of datum.value's children, reversed>)
//             return matches
//
// Each of those calls is a frame here, holding what the Python frame would
// (the left side's matches, the stack, the datum being visited) and the
// levels of the interpreter's recursion count that the call takes (one for
// find; find_or_create's wrap, or its detour through find, takes one more),
// given back when the frame goes. Every other step (a leaf, a Python step) runs at once
// into the list of the frame that asked for it. The walk `W` says what a
// match is and how a leaf runs:
//
//     W::In, W::List, W::Data   the input of a step, a list of matches, and
//                               what a frame of W keeps besides (`left()`:
//                               the left side's matches, or the stack)
//     nest(step, mode, in)      whether a step is a frame (Child,
//                               Descendants) and the levels it takes, or a
//                               leaf; and the mode its steps run in
//     leaf(index, mode, in, out) a leaf's matches appended to `out`
//     start(frame)              a frame before its left side runs
//     next(frame)               Child: before the next of the left side's
//                               matches, what the last one left let go
//     sub(frame, k, sub)        Child: the input of the right side within
//                               the left side's k-th match: 1, 0 to skip it
//     finish(frame)             Child: once its right side ran within all
//     visit(frame, sub)         Descendants: the next datum off the stack
//     children(frame)           Descendants: its children pushed
//
// each returning 0 (or 1), or -1 with an exception set. The frames never
// move (chunks that are only added to), so an input that points into a
// frame's matches stays valid while the frames above it run.
#pragma once

#include "depth.hpp"
#include "pace.hpp"
#include "plan.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace orvel::paths {

// Whether a step runs as a frame, and how.
struct Nest {
    enum Kind : unsigned char { leaf, child, descendants } kind;
    unsigned char mode;  // the mode its own steps run in
    int taken;           // levels of recursion the frame holds
    int needed;          // levels that must be left before it takes them
};

template <class W>
struct Frame {
    enum Phase : unsigned char { start, left_done, loop, visit, visited };

    Frame(PyThreadState* state, int taken, int step, unsigned char mode, Nest::Kind kind, const typename W::In& in,
          typename W::List* out) noexcept
        : levels(state, taken), step(step), mode(mode), kind(kind), in(in), out(out) {}

    LevelsHeld levels;  // the levels the call takes; first: given back last
    int step;
    unsigned char mode;
    Nest::Kind kind;
    Phase phase = start;
    typename W::In in;
    typename W::List* out;
    size_t k = 0;
    typename W::Data data;
};

// The frames of one run, in chunks that are only added to, so that a frame
// never moves. Chunks wait for the next run in a free list of at most
// `kept_chunks`; a run within a run (a node's own find calling back in)
// takes chunks of its own. The list is only touched with the interpreter's
// lock held. Nothing of a run sits on the C stack but this small object.
template <class F>
class FrameStack {
    static constexpr size_t chunk_frames = 16;
    static constexpr size_t kept_chunks = 8;

public:
    FrameStack() noexcept = default;
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;
    ~FrameStack() {
        while (size_ != 0) {
            pop();
        }
        for (size_t c = 0; c < chunk_count_; ++c) {
            F* chunk = chunk_at(c);
            if (free_.size() < kept_chunks) {
                try {
                    free_.push_back(chunk);
                    continue;
                } catch (const std::bad_alloc&) {
                }
            }
            ::operator delete(static_cast<void*>(chunk));
        }
    }

    bool empty() const noexcept { return size_ == 0; }
    F& top() noexcept { return *top_; }
    void pop() noexcept {
        top_->~F();
        --size_;
        top_ = size_ != 0 ? at(size_ - 1) : nullptr;
    }

    // A new frame on top, made from `args`; null with MemoryError set.
    template <class... Args>
    F* push(Args&&... args) noexcept {
        if (size_ / chunk_frames == chunk_count_) {
            try {
                if (chunk_count_ >= inline_chunks) {
                    more_.reserve(chunk_count_ - inline_chunks + 1);
                }
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return nullptr;
            }
            void* chunk = nullptr;
            if (!free_.empty()) {
                chunk = free_.back();
                free_.pop_back();
            } else if ((chunk = ::operator new(chunk_frames * sizeof(F), std::nothrow)) == nullptr) {
                PyErr_NoMemory();
                return nullptr;
            }
            if (chunk_count_ < inline_chunks) {
                first_[chunk_count_] = static_cast<F*>(chunk);
            } else {
                more_.push_back(static_cast<F*>(chunk));
            }
            ++chunk_count_;
        }
        top_ = new (static_cast<void*>(at(size_))) F(std::forward<Args>(args)...);
        ++size_;
        return top_;
    }

private:
    F* chunk_at(size_t c) noexcept { return c < inline_chunks ? first_[c] : more_[c - inline_chunks]; }
    F* at(size_t i) noexcept { return chunk_at(i / chunk_frames) + i % chunk_frames; }

    static constexpr size_t inline_chunks = 2;
    static inline std::vector<F*> free_;
    F* first_[inline_chunks] = {};
    std::vector<F*> more_;
    size_t chunk_count_ = 0;
    size_t size_ = 0;
    F* top_ = nullptr;
};

template <class W>
class Executor {
    using F = Frame<W>;

public:
    explicit Executor(W& walk) noexcept : walk_(walk) {}

    // Step `index` of the walk's plan, in `mode`, on `in`: its matches
    // appended to `out`. 0, or -1 with an exception set.
    int run(int index, unsigned char mode, const typename W::In& in, typename W::List& out) noexcept {
        int status = enter(index, mode, in, out);
        while (status >= 0 && !frames_.empty()) {
            status = resume(frames_.top());
        }
        return status < 0 ? -1 : 0;
    }

private:
    // A step asked for: a leaf runs at once (0), a Child or Descendants
    // gets a frame (1), once the levels it takes are left; -1 with an
    // exception set.
    int enter(int index, unsigned char mode, const typename W::In& in, typename W::List& out) noexcept {
        const Step& step = walk_.plan[index];
        Nest nest = walk_.nest(step, mode, in);
        if (nest.kind == Nest::leaf) {
            return walk_.leaf(index, mode, in, out) < 0 ? -1 : 0;
        }
        if (state_->py_recursion_remaining < nest.needed || !stack_left()) [[unlikely]] {
            if (state_->py_recursion_remaining < nest.needed) {
                raise_recursion();
            }
            return -1;
        }
        return frames_.push(state_, nest.taken, index, nest.mode, nest.kind, in, &out) ? 1 : -1;
    }

    // enter() for the right side of a frame: a step of a kind that is never
    // a frame runs at once.
    [[gnu::always_inline]] int call(int index, unsigned char mode, const typename W::In& in,
                                    typename W::List& out) noexcept {
        Kind kind = walk_.plan[index].kind;
        if (kind != Kind::child && kind != Kind::descendants) {
            return walk_.leaf(index, mode, in, out) < 0 ? -1 : 0;
        }
        return enter(index, mode, in, out);
    }

    // Takes frame `f` one stage on: 0 or 1 to go on with the frame on top,
    // -1 with an exception set.
    int resume(F& f) noexcept {
        const Step& step = walk_.plan[f.step];
        switch (f.phase) {
            case F::start:
                if (walk_.start(f) < 0) {
                    return -1;
                }
                f.phase = f.kind == Nest::child ? F::loop : F::left_done;
                if (int status = enter(step.left, f.mode, f.in, f.data.left()); status != 0) {
                    return status;  // a frame for the left side, or an exception
                }
                return resume(f);  // the left side was a leaf: on at once (once: the phase is not start)
            case F::loop:
                // Child: the right side within each of the left side's
                // matches; a leaf on the right runs here at once
                for (;;) {
                    walk_.next(f);
                    if (f.k == f.data.left().size()) {
                        int status = walk_.finish(f);
                        frames_.pop();
                        return status;
                    }
                    if (pace() < 0) {
                        return -1;
                    }
                    typename W::In sub;
                    int status = walk_.sub(f, f.k++, sub);
                    if (status > 0) {
                        status = call(step.right, f.mode, sub, *f.out);
                    }
                    if (status != 0) {
                        return status;  // a frame for the right side, or an exception
                    }
                }
            case F::left_done:
                // Descendants: stack = left_matches[::-1]
                std::reverse(f.data.left().begin(), f.data.left().end());
                f.phase = F::visit;
                [[fallthrough]];
            case F::visit:
                for (;;) {
                    if (f.data.left().empty()) {
                        frames_.pop();
                        return 0;
                    }
                    if (pace() < 0) {
                        return -1;
                    }
                    typename W::In sub;
                    if (walk_.visit(f, sub) < 0) {
                        return -1;
                    }
                    if (int status = call(step.right, f.mode, sub, *f.out); status != 0) {
                        f.phase = F::visited;  // the children once the right side's frame is done
                        return status;         // (or an exception)
                    }
                    if (walk_.children(f) < 0) {
                        return -1;
                    }
                }
            case F::visited:
                f.phase = F::visit;
                return walk_.children(f);
        }
        return 0;
    }

    W& walk_;
    PyThreadState* state_ = PyThreadState_GetUnchecked();
    FrameStack<F> frames_;
};

}  // namespace orvel::paths
