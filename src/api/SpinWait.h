// Bounded spinning for a thread that expects what it waits for within
// microseconds. On a machine whose idle CPUs sleep deeply, waking a thread
// costs tens of microseconds, more than a whole round trip's work; a waiter
// that polls for a short while instead is found awake. The bound, the CPU
// count and each waiter's own history decide whether it polls at all.
#pragma once

#include "platform/platform.h"

#include <QtGlobal>

#include <atomic>
#include <thread>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace lpcserver {
namespace spin {

// The bound set with SetSpinWait, in microseconds.
void SetMicroseconds(unsigned int microseconds);
unsigned int Microseconds();

// Makes the rules below count `cpus` CPUs instead of the real ones; 0
// goes back to those.
void SetCpuCountForTesting(int cpus);

// How long a waiter may poll now, in ns; 0 when spinning is off or this
// process may use too few CPUs for a poller not to take one that the
// awaited thread needs.
qint64 BoundNs();

qint64 NowNs();

// Between two looks at what is awaited: lets the other hardware thread of
// the core run.
inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls ready() until it is true or bound_ns has passed; true when it
// became true. Between rounds of `per_round` looks it yields the CPU, so
// that a thread that shares it (the one awaited, maybe) isn't kept off it
// for the whole bound.
template <class Ready> bool SpinUntil(qint64 bound_ns, int per_round, Ready ready)
{
    const qint64 until = NowNs() + bound_ns;
    for (;;) {
        for (int i = 0; i < per_round; ++i) {
            if (ready()) {
                return true;
            }
            Relax();
        }
        if (NowNs() >= until) {
            return ready();
        }
        std::this_thread::yield();
    }
}

// Takes a place among the few threads of this process that may poll at
// once, so that pollers never take every CPU; false when none is free.
bool EnterPoller();
void LeavePoller();

// One waiting thread's polls and whether they paid. A poll paid when what
// it awaited came within the bound and the thread kept its CPU meanwhile
// (one that lost it shares it with more threads than there are CPUs, and
// polling then takes the CPU from one that has work). After a poll that
// didn't pay, the next waits don't poll: 1, then 3, 7, ... up to 1023 of
// them after misses in a row; a wait that ends within the bound, polled or
// not, starts the record afresh. Not thread-safe: one per waiting thread.
class CHistory {
public:
    // Polls ready() for up to bound_ns, if polling has been paying and a
    // poller's place is free; true when ready() became true.
    template <class Ready> bool Poll(qint64 bound_ns, int per_round, Ready ready)
    {
        polled_ = false;
        if (bound_ns <= 0 || !Due() || !EnterPoller()) {
            return false;
        }
        polled_ = true;
        const int64_t switches = platform::ThreadInvoluntarySwitches();
        const bool became_ready = SpinUntil(bound_ns, per_round, ready);
        LeavePoller();
        Record(became_ready && platform::ThreadInvoluntarySwitches() == switches);
        return became_ready;
    }
    // After a wait of waited_ns that didn't poll: would polling have paid?
    void NoteUnpolled(qint64 waited_ns, qint64 bound_ns)
    {
        if (!polled_ && bound_ns > 0 && waited_ns <= bound_ns) {
            Record(true);
        }
    }

private:
    bool Due();
    void Record(bool paid);

    int misses_ = 0;
    int skip_ = 0;
    bool polled_ = false;
};

}  // namespace spin
}  // namespace lpcserver
