// What ThreadSanitizer can't learn from Qt, which isn't built with it: that
// a run() of ours ended, which a QThread::wait elsewhere relies on. The
// tests' preloaded Qt shim (tests/support/tsan) pairs this with the wait. Nothing outside TSan
// builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define LPC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LPC_TSAN 1
#endif
#endif

#if defined(LPC_TSAN)
// Defined by the tests' Qt shim, which TSan builds link in.
extern "C" void lpc_tsan_thread_ends(const void* thread);
#endif

namespace lpcserver {
namespace tsan {

// Call first in a QThread subclass's run(): the thread's end, after Qt's
// finished(), happens before a wait() on it returns.
inline void ThreadEnd([[maybe_unused]] const void* thread)
{
#if defined(LPC_TSAN)
    lpc_tsan_thread_ends(thread);
#endif
}

}  // namespace tsan
}  // namespace lpcserver
