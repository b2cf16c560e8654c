/*
 * Keeps the spin bound, a forced CPU count and the tally of current pollers in process-wide
 * atomics, so no lock is needed. CHistory::Poll asks Due first and takes a place with EnterPoller
 * only then; each place taken needs one LeavePoller. Record turns the outcome into the number of
 * waits that Due will refuse.
 */
#include "api/SpinWait.h"

#include "lpcserver/lpcmonitor.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>

namespace lpcserver {
namespace spin {

namespace {

// Below this many CPUs a poller would take the one the awaited thread, or
// the peer process, needs.
constexpr int kMinCpus = 4;

std::atomic<unsigned int> g_microseconds{kDefaultSpinWaitMicroseconds};
std::atomic<int> g_pollers{0};
std::atomic<int> g_cpus_for_testing{0};

int CpuCount()
{
    const int forced = g_cpus_for_testing.load(std::memory_order_relaxed);
    if (forced > 0) {
        return forced;
    }
    // Counted once per process: a later change of CPU affinity isn't seen.
    static const int count = platform::UsableCpuCount();
    return count;
}

int MaxPollers()
{
    return CpuCount() / kMinCpus;
}

}  // namespace

void SetCpuCountForTesting(int cpus)
{
    g_cpus_for_testing.store(cpus);
}

void SetMicroseconds(unsigned int microseconds)
{
    // Beyond a millisecond a poller is no longer waiting for a wake-up.
    g_microseconds.store(std::min(microseconds, 1000u));
}

unsigned int Microseconds()
{
    return g_microseconds.load();
}

qint64 BoundNs()
{
    const unsigned int us = g_microseconds.load(std::memory_order_relaxed);
    return us == 0 || CpuCount() < kMinCpus ? 0 : static_cast<qint64>(us) * 1000;
}

qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool CHistory::Due()
{
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    return true;
}

void CHistory::Record(bool paid)
{
    misses_ = paid ? 0 : std::min(misses_ + 1, 10);
    // A third miss in a row gives (1 << 3) - 1 = 7 skipped waits; a paid poll gives 0, so the next
    // wait may poll.
    skip_ = (1 << misses_) - 1;
}

bool EnterPoller()
{
    int pollers = g_pollers.load(std::memory_order_relaxed);
    // A failed exchange reloads pollers, so the limit is tested afresh before each attempt.
    do {
        if (pollers >= MaxPollers()) {
            return false;
        }
    } while (!g_pollers.compare_exchange_weak(pollers, pollers + 1));
    return true;
}

void LeavePoller()
{
    g_pollers.fetch_sub(1);
}

}  // namespace spin

LPCSERVER_EXPORT void SetSpinWait(unsigned int microseconds)
{
    spin::SetMicroseconds(microseconds);
}

LPCSERVER_EXPORT unsigned int GetSpinWait()
{
    return spin::Microseconds();
}

}  // namespace lpcserver
