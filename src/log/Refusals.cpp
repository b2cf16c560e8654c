/*
 * Limits warn lines per kind of refusal, counting in time windows. The decision is made under one
 * mutex; the process lookup and the log write follow after it is released, so a slow lookup holds
 * up no other caller.
 */
#include "log/Refusals.h"

#include "log/VorlixLog.h"
#include "platform/platform.h"

#include <QElapsedTimer>
#include <QMutex>

#include <map>

namespace lpcserver {

CRateLimit::CRateLimit(int burst, qint64 window_ms) : burst_(burst), window_ms_(window_ms)
{
}

bool CRateLimit::Allow(qint64 now_ms, int* left_out)
{
    // A window opens with a call, not on a fixed grid: opened at 3000 with a length of 10000, it
    // still covers 12999, and a call at 13000 opens the next.
    if (window_start_ms_ < 0 || now_ms - window_start_ms_ >= window_ms_) {
        window_start_ms_ = now_ms;
        written_in_window_ = 0;
    }
    if (written_in_window_ >= burst_) {
        ++left_out_;
        return false;
    }
    ++written_in_window_;
    *left_out = left_out_;
    // The count outlives its window: eight calls against a burst of five drop three, and the next
    // window's first line reports 3.
    left_out_ = 0;
    return true;
}

void LogRefusedPeer(const char* what, qint64 process_id, const std::string& why)
{
    static QMutex mutex;
    static QElapsedTimer clock;  // guarded by mutex
    // One limit for each kind, so a flood of strangers can't hide the rest.
    static std::map<std::string, CRateLimit> limits;  // guarded by mutex
    int left_out = 0;
    {
        QMutexLocker locker(&mutex);
        if (!clock.isValid()) {
            clock.start();
        }
        CRateLimit& limit = limits.try_emplace(what, 5, 10000).first->second;
        if (!limit.Allow(clock.elapsed(), &left_out)) {
            return;
        }
    }
    std::string program = platform::ProcessImagePath(process_id);
    if (program.empty()) {
        program = "program unknown";
    }
    std::string more;
    if (left_out > 0) {
        more = " (" + std::to_string(left_out) + " similar lines left out before this one)";
    }
    LPC_LOG_WARN("Refused %s from process %lld (%s): %s%s", what,
        static_cast<long long>(process_id), program.c_str(), why.c_str(), more.c_str());
}

}  // namespace lpcserver
