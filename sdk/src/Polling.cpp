/*
 * Decides whether a waiting thread may poll. PollRecord::Poll asks Due(), takes a place with
 * EnterPoller(), returns it with LeavePoller() and lets Note() set how many later polls are
 * skipped. The count of pollers is shared by the process; each record's misses are its own.
 */
#include "Polling.h"

#include <algorithm>
#include <atomic>

namespace lpccomponent {
namespace detail {

namespace {

// Below this many CPUs a poller would take the one the host needs.
constexpr int kMinPollCpus = 4;

std::atomic<int> g_pollers{0};
std::atomic<int> g_cpus_for_testing{0};

int PollCpus()
{
    const int forced = g_cpus_for_testing.load(std::memory_order_relaxed);
    if (forced > 0) {
        return forced;
    }
    static const int cpus = UsableCpuCount();
    return cpus;
}

}  // namespace

long long PollBoundNs(int spin_us)
{
    // The setting is capped at 1000, so 5000 gives 1000000 ns.
    return spin_us <= 0 || PollCpus() < kMinPollCpus
        ? 0
        : static_cast<long long>(std::min(spin_us, 1000)) * 1000;
}

void SetPollCpusForTesting(int cpus)
{
    g_cpus_for_testing.store(cpus);
}

long long SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EnterPoller()
{
    int pollers = g_pollers.load(std::memory_order_relaxed);
    do {
        // With 8 CPUs, 8 / 4 = 2 threads may poll. A failed exchange reloads pollers, so the limit
        // is checked again.
        if (pollers >= PollCpus() / kMinPollCpus) {
            return false;
        }
    } while (!g_pollers.compare_exchange_weak(pollers, pollers + 1));
    return true;
}

void LeavePoller()
{
    g_pollers.fetch_sub(1);
}

bool PollRecord::Due()
{
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    return true;
}

void PollRecord::Note(bool paid)
{
    // A third miss in a row gives (1 << 3) - 1 = 7 skips; the cap of 10 gives 1023.
    misses_ = paid ? 0 : std::min(misses_ + 1, 10);
    skip_ = (1 << misses_) - 1;
}

void PollRecord::NoteUnpolled(long long waited_ns, long long bound_ns)
{
    if (!polled_ && bound_ns > 0 && waited_ns <= bound_ns) {
        Note(true);
    }
}

}  // namespace detail
}  // namespace lpccomponent
