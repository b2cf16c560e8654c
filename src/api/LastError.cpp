#include "api/LastError.h"

#include "lpcserver/lpcserver.h"

namespace lpcserver {

namespace {
// Per-thread storage: a thread that never failed reads 0, each thread sees
// only its own code, and no lock is needed. A new thread reads 0 even when
// it got the id of a thread that ended with a code; keyed by thread id, it
// would inherit that stale code.
thread_local int t_last_error = 0;
}  // namespace

void SetLPCLastError(const int& code)
{
    t_last_error = code;
}

LPCSERVER_EXPORT int GetLPCLastError()
{
    return t_last_error;
}

}  // namespace lpcserver
