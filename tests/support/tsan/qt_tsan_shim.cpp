// Preloaded (LD_PRELOAD) into the ThreadSanitizer runs of the tests.
//
// Qt is not built with ThreadSanitizer, so TSan can't see the locks, wait
// conditions and semaphores inside libQt5Core (they sit on futexes), nor the
// happens-before of a queued call, a deferred delete or a thread join, and
// it reports every guarded access in our code as a race. This library wraps
// the exported Qt entry points that our code calls, forwards each to Qt, and
// tells TSan what it did through the annotation interface. Calls inside Qt
// are bound within libQt5Core and never reach these wrappers; whatever
// remains entirely inside Qt is left to tests/tsan.supp.
//
// Each wrapper keeps Qt's own signature: the definitions below replace Qt's
// for every module loaded after this one.
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <set>

extern "C" {
// The dynamic-annotation half of the TSan runtime.
void AnnotateHappensBefore(const char* file, int line, const volatile void* address);
void AnnotateHappensAfter(const char* file, int line, const volatile void* address);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);

// GLib, under Qt's event dispatcher; declared here so the shim needs no
// GLib headers.
typedef struct _GMainContext GMainContext;
void g_main_context_wakeup(GMainContext* context);
}

namespace {

template <typename Fn> Fn Real(const char* symbol)
{
    void* address = dlvsym(RTLD_NEXT, symbol, "Qt_5");
    if (!address) {
        std::fprintf(stderr, "qt_tsan_shim: %s not found in Qt\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(address);
}

#define LPC_REAL(type, symbol) static const auto real = Real<type>(symbol)

void Before(const volatile void* key)
{
    AnnotateHappensBefore(__FILE__, __LINE__, key);
}

void After(const volatile void* key)
{
    AnnotateHappensAfter(__FILE__, __LINE__, key);
}

// The mutex is held again by the caller once a wait returns, whatever its
// result; Qt released it inside.
void MutexReleasedByWait(QMutex* mutex)
{
    __tsan_mutex_pre_unlock(mutex, 0);
    __tsan_mutex_post_unlock(mutex, 0);
}

void MutexRetakenByWait(QMutex* mutex)
{
    __tsan_mutex_pre_lock(mutex, 0);
    __tsan_mutex_post_lock(mutex, 0, 0);
}

// ---- thread ends ---------------------------------------------------------------
//
// QThread::wait returns once Qt's finish() has run on the thread, and
// finish() still touches the object (the finished() signal) after run()
// returned. So the end is noted from a thread_local destructor, which runs
// after finish(), and a wait that succeeded takes that note, under a pthread
// mutex (which TSan sees), before it returns.

pthread_mutex_t g_threads_mutex = PTHREAD_MUTEX_INITIALIZER;
std::set<const void*>* g_running_threads = nullptr;  // guarded by g_threads_mutex

void NoteRunning(const void* thread)
{
    pthread_mutex_lock(&g_threads_mutex);
    if (!g_running_threads) {
        g_running_threads = new std::set<const void*>;
    }
    g_running_threads->insert(thread);
    pthread_mutex_unlock(&g_threads_mutex);
}

struct EndNote {
    const void* thread = nullptr;
    ~EndNote()
    {
        if (thread) {
            pthread_mutex_lock(&g_threads_mutex);
            g_running_threads->erase(thread);
            pthread_mutex_unlock(&g_threads_mutex);
        }
    }
};

void NoteEndAtExit(const void* thread)
{
    static thread_local EndNote note;
    note.thread = thread;
}

// After a successful wait: until the thread's note is gone (bounded: a
// terminated thread never runs its destructors).
void TakeEndNote(const void* thread)
{
    for (int i = 0; i < 2000; ++i) {
        pthread_mutex_lock(&g_threads_mutex);
        const bool running = g_running_threads && g_running_threads->count(thread) != 0;
        pthread_mutex_unlock(&g_threads_mutex);
        if (!running) {
            return;
        }
        const timespec pause{0, 500 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// ---- posted events ---------------------------------------------------------------
//
// Qt copies a queued call's arguments, then posts the event under its own
// lock and wakes the receiving thread's GLib context. The wake is the last
// step of every post that leaves Qt, so it releases; the receiving thread's
// delivery acquires on its own context.

GMainContext* ThreadContext()
{
    using Fn = GMainContext* (*)();
    static const auto thread_default =
        reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "g_main_context_get_thread_default"));
    static const auto process_default =
        reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "g_main_context_default"));
    GMainContext* context = thread_default ? thread_default() : nullptr;
    return context ? context : (process_default ? process_default() : nullptr);
}

// A queued call or a deferred delete arrives as an event on the receiver's
// thread: it happens after the post (keyed on the receiver, and on the
// sender for a signal), and what the slot did happens before a blocking
// caller goes on.
bool DeliverEvent(QObject* receiver, QEvent* event, bool (*real)(QObject*, QEvent*))
{
    // Qt wrote the event on the posting thread, under its own lock.
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    const QEvent::Type type = event->type();
    const QObject* sender = type == QEvent::MetaCall
        // QAbstractMetaCallEvent begins with its sender, right after the
        // QEvent part.
        ? *reinterpret_cast<QObject* const*>(reinterpret_cast<const char*>(event) + sizeof(QEvent))
        : nullptr;
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    const bool tracked = type == QEvent::MetaCall || type == QEvent::DeferredDelete;
    if (tracked) {
        After(receiver);
        if (GMainContext* context = ThreadContext()) {
            After(context);
        }
        if (sender) {
            After(sender);
        }
    }
    const bool result = real(receiver, event);
    if (tracked && type == QEvent::MetaCall) {
        Before(receiver);
    }
    return result;
}

}  // namespace

// ---- QMutex -------------------------------------------------------------------

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    LPC_REAL(void (*)(QMutex*), "_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    LPC_REAL(bool (*)(QMutex*, int), "_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = real(this, timeout);
    __tsan_mutex_post_lock(
        this, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
}

void QMutex::unlock() noexcept
{
    LPC_REAL(void (*)(QMutex*), "_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    real(this);
    __tsan_mutex_post_unlock(this, 0);
}

QMutex::~QMutex()
{
    // Runs Qt's destructor on the same object; this body adds nothing that
    // needs destroying (QMutex has no members of its own beyond QBasicMutex).
    static const auto real = Real<void (*)(QMutex*)>("_ZN6QMutexD2Ev");
    __tsan_mutex_destroy(this, 0);
    real(this);
}

// ---- QReadWriteLock -----------------------------------------------------------

void QReadWriteLock::lockForRead()
{
    LPC_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock11lockForReadEv");
    __tsan_mutex_pre_lock(this, __tsan_mutex_read_lock);
    real(this);
    __tsan_mutex_post_lock(this, __tsan_mutex_read_lock, 0);
}

void QReadWriteLock::lockForWrite()
{
    LPC_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock12lockForWriteEv");
    __tsan_mutex_pre_lock(this, 0);
    real(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

void QReadWriteLock::unlock()
{
    LPC_REAL(void (*)(QReadWriteLock*), "_ZN14QReadWriteLock6unlockEv");
    // Asked before the unlock, by the thread that holds it: whether that
    // hold is a read or the write.
    const unsigned flags = stateForWaitCondition() == LockedForRead ? __tsan_mutex_read_lock : 0;
    __tsan_mutex_pre_unlock(this, flags);
    real(this);
    __tsan_mutex_post_unlock(this, flags);
}

QReadWriteLock::~QReadWriteLock()
{
    static const auto real = Real<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLockD2Ev");
    __tsan_mutex_destroy(this, 0);
    real(this);
}

// ---- QWaitCondition ---------------------------------------------------------------

bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    LPC_REAL(bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer),
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    MutexReleasedByWait(mutex);
    const bool woken = real(this, mutex, deadline);
    MutexRetakenByWait(mutex);
    if (woken) {
        After(this);
    }
    return woken;
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long time)
{
    LPC_REAL(
        bool (*)(QWaitCondition*, QMutex*, unsigned long), "_ZN14QWaitCondition4waitEP6QMutexm");
    MutexReleasedByWait(mutex);
    const bool woken = real(this, mutex, time);
    MutexRetakenByWait(mutex);
    if (woken) {
        After(this);
    }
    return woken;
}

void QWaitCondition::wakeOne()
{
    LPC_REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeOneEv");
    Before(this);
    real(this);
    Before(this);  // Qt's own accesses in the wake, for a destroyer that waited
}

void QWaitCondition::wakeAll()
{
    LPC_REAL(void (*)(QWaitCondition*), "_ZN14QWaitCondition7wakeAllEv");
    Before(this);
    real(this);
    Before(this);  // Qt's own accesses in the wake, for a destroyer that waited
}

// ---- QSemaphore --------------------------------------------------------------------

void QSemaphore::acquire(int n)
{
    LPC_REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7acquireEi");
    real(this, n);
    After(this);
}

bool QSemaphore::tryAcquire(int n)
{
    LPC_REAL(bool (*)(QSemaphore*, int), "_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = real(this, n);
    if (acquired) {
        After(this);
    }
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    LPC_REAL(bool (*)(QSemaphore*, int, int), "_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = real(this, n, timeout);
    if (acquired) {
        After(this);
    }
    return acquired;
}

void QSemaphore::release(int n)
{
    LPC_REAL(void (*)(QSemaphore*, int), "_ZN10QSemaphore7releaseEi");
    Before(this);
    real(this, n);
}

// ---- QThread -------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) void g_main_context_wakeup(GMainContext* context)
{
    using Fn = void (*)(GMainContext*);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "g_main_context_wakeup"));
    Before(context);
    real(context);
}

// Called by lpcserver::tsan::ThreadEnd at the start of a run() of our own.
extern "C" __attribute__((visibility("default"))) void lpc_tsan_thread_ends(const void* thread)
{
    NoteEndAtExit(thread);
}

void QThread::start(Priority priority)
{
    LPC_REAL(void (*)(QThread*, Priority), "_ZN7QThread5startENS_8PriorityE");
    NoteRunning(this);
    real(this, priority);
}

// The default run(), the event loop.
void QThread::run()
{
    LPC_REAL(void (*)(QThread*), "_ZN7QThread3runEv");
    NoteEndAtExit(this);
    real(this);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    LPC_REAL(bool (*)(QThread*, QDeadlineTimer), "_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended) {
        TakeEndNote(this);
        After(this);
    }
    return ended;
}

bool QThread::wait(unsigned long time)
{
    LPC_REAL(bool (*)(QThread*, unsigned long), "_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended) {
        TakeEndNote(this);
        After(this);
    }
    return ended;
}

bool QThread::event(QEvent* event)
{
    LPC_REAL(bool (*)(QObject*, QEvent*), "_ZN7QThread5eventEP6QEvent");
    return DeliverEvent(this, event, real);
}

// ---- queued calls, signals, deferred deletes --------------------------------------

bool QObject::event(QEvent* event)
{
    LPC_REAL(bool (*)(QObject*, QEvent*), "_ZN7QObject5eventEP6QEvent");
    return DeliverEvent(this, event, real);
}

void QObject::deleteLater()
{
    LPC_REAL(void (*)(QObject*), "_ZN7QObject11deleteLaterEv");
    Before(this);
    real(this);
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority)
{
    LPC_REAL(
        void (*)(QObject*, QEvent*, int), "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    Before(receiver);
    real(receiver, event, priority);
}

void QMetaObject::activate(QObject* sender, int signal_index, void** argv)
{
    LPC_REAL(void (*)(QObject*, int, void**), "_ZN11QMetaObject8activateEP7QObjectiPPv");
    Before(sender);
    real(sender, signal_index, argv);
}

void QMetaObject::activate(QObject* sender, const QMetaObject* meta, int local_index, void** argv)
{
    LPC_REAL(void (*)(QObject*, const QMetaObject*, int, void**),
        "_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    Before(sender);
    real(sender, meta, local_index, argv);
}

void QMetaObject::activate(QObject* sender, int signal_offset, int local_index, void** argv)
{
    LPC_REAL(void (*)(QObject*, int, int, void**), "_ZN11QMetaObject8activateEP7QObjectiiPPv");
    Before(sender);
    real(sender, signal_offset, local_index, argv);
}

bool QMetaObject::invokeMethod(QObject* object, const char* member, Qt::ConnectionType type,
    QGenericReturnArgument ret, QGenericArgument a0, QGenericArgument a1, QGenericArgument a2,
    QGenericArgument a3, QGenericArgument a4, QGenericArgument a5, QGenericArgument a6,
    QGenericArgument a7, QGenericArgument a8, QGenericArgument a9)
{
    LPC_REAL(bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument,
                 QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                 QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                 QGenericArgument, QGenericArgument),
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument"
        "16QGenericArgumentS7_S7_S7_S7_S7_S7_S7_S7_S7_");
    Before(object);
    // A queued call's arguments are copied, then posted under Qt's lock; the
    // receiving thread may take the event before the wake that releases.
    // The copies are the hand-off itself: nothing else runs in here.
    const bool queued = type == Qt::QueuedConnection;
    if (queued) {
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    const bool invoked = real(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    if (queued) {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    }
    if (type == Qt::BlockingQueuedConnection) {
        After(object);
    }
    return invoked;
}

bool QMetaObject::invokeMethodImpl(
    QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type, void* ret)
{
    LPC_REAL(bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*),
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14"
        "ConnectionTypeEPv");
    Before(object);
    // Qt drops the caller's reference to the functor inside; when that is
    // the last one, the functor is destroyed here after the receiving thread
    // ran it. Holding one more reference moves that destruction out here,
    // after the receiver's release has been taken.
    if (slot) {
        slot->ref();
    }
    const bool invoked = real(object, slot, type, ret);
    After(object);
    if (slot) {
        slot->destroyIfLastRef();
    }
    return invoked;
}

// ---- implicitly shared buffers ------------------------------------------------------
//
// A QByteArray handed to another thread shares its data; the reference
// count lives in Qt. A drop of a reference inside Qt happens before the
// free that the last drop (inline, in our code) makes.

void QByteArray::clear()
{
    LPC_REAL(void (*)(QByteArray*), "_ZN10QByteArray5clearEv");
    Before(data_ptr());
    real(this);
}

QByteArray& QByteArray::operator=(const QByteArray& other) noexcept
{
    LPC_REAL(QByteArray & (*)(QByteArray*, const QByteArray&), "_ZN10QByteArrayaSERKS_");
    Before(data_ptr());
    return real(this, other);
}

void QArrayData::deallocate(QArrayData* data, size_t object_size, size_t alignment) noexcept
{
    LPC_REAL(void (*)(QArrayData*, size_t, size_t), "_ZN10QArrayData10deallocateEPS_mm");
    After(data);
    real(data, object_size, alignment);
}
