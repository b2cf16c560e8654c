// Bounded polling for a thread that expects what it waits for within
// microseconds. Where idle CPUs sleep deeply, waking a thread costs tens of
// microseconds, more than the rest of a round trip; a waiter that polls for
// a short while instead is found awake. The bound, the CPU count and each
// waiter's own record decide whether it polls at all.
#pragma once

#include "Socket.h"

#include <chrono>
#include <thread>

namespace lpccomponent {
namespace detail {

// How long a thread of this process may poll with spin_us as the setting,
// in ns; 0 when it is 0 or less, or the process may use too few CPUs for a
// poller not to take the one the host needs.
long long PollBoundNs(int spin_us);

// Makes the rules here count `cpus` CPUs instead of the real ones; 0 goes
// back to those.
void SetPollCpusForTesting(int cpus);

long long SteadyNs();

// Takes a place among the few threads of this process that may poll at
// once, so that pollers never take every CPU; false when none is free.
bool EnterPoller();
void LeavePoller();

// One waiting thread's polls and whether they paid: what was awaited came
// within the bound, and the thread kept its CPU meanwhile (one that lost it
// shares it with more threads than there are CPUs, and polling then takes
// the CPU from one that has work). After misses in a row, that many
// doublings of waits go without polling (1, 3, 7, ... up to 1023); a wait
// that ends within the bound, polled or not, clears the record. One per
// waiting thread.
class PollRecord {
public:
    // Polls ready() for up to bound_ns, if polling has been paying and a
    // poller's place is free; true when ready() became true. Between rounds
    // of per_round looks the CPU is offered to whoever shares it: the
    // awaited thread, maybe.
    template <class Ready> bool Poll(long long bound_ns, int per_round, Ready ready)
    {
        polled_ = false;
        if (bound_ns <= 0 || !Due() || !EnterPoller()) {
            return false;
        }
        polled_ = true;
        const long switches = ThreadInvoluntarySwitches();
        const long long until = SteadyNs() + bound_ns;
        bool became_ready = false;
        for (;;) {
            for (int i = 0; i < per_round && !became_ready; ++i) {
                became_ready = ready();
            }
            if (became_ready || SteadyNs() >= until) {
                break;
            }
            std::this_thread::yield();
        }
        LeavePoller();
        Note(became_ready && ThreadInvoluntarySwitches() == switches);
        return became_ready;
    }
    // After a wait of waited_ns that didn't poll: would polling have paid?
    void NoteUnpolled(long long waited_ns, long long bound_ns);

private:
    bool Due();
    void Note(bool paid);

    int misses_ = 0;
    int skip_ = 0;
    bool polled_ = false;
};

}  // namespace detail
}  // namespace lpccomponent
