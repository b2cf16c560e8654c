// Warn lines for peers the bus turns away. Strangers may connect as often as
// they like, so the lines are rate-limited: a burst, then one line per
// window that says how many were left out.
#pragma once

#include <QtGlobal>

#include <string>

namespace lpcserver {

// "Refused <what> from process PID (PROGRAM): WHY", at most 5 lines of one
// `what` per 10 s; any thread.
void LogRefusedPeer(const char* what, qint64 process_id, const std::string& why);

// The limiter behind it: at most `burst` lines per `window_ms`. The caller
// serialises the calls.
class CRateLimit {
public:
    CRateLimit(int burst, qint64 window_ms);
    // True when this line may be written; *left_out is then the number of
    // lines dropped since the last one written.
    bool Allow(qint64 now_ms, int* left_out);

private:
    const int burst_;
    const qint64 window_ms_;
    qint64 window_start_ms_ = -1;
    int written_in_window_ = 0;
    int left_out_ = 0;
};

}  // namespace lpcserver
