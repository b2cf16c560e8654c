// Holder of the one process-wide instance of T (a QObject). Instance() never
// creates; CreateInstance() creates on the calling thread, which then owns the
// object; DestroyInstance() deletes it. The guarded pointer reads null as
// soon as the object is gone.
#pragma once

#include <QPointer>

namespace lpcserver {

template <class T> class CObjectSingleton {
public:
    virtual ~CObjectSingleton() = default;

    static T* Instance() { return Storage().data(); }

    static T* CreateInstance()
    {
        QPointer<T>& instance = Storage();
        if (!instance) {
            instance = new T();
        }
        return instance.data();
    }

    static void DestroyInstance()
    {
        QPointer<T>& instance = Storage();
        if (instance) {
            delete instance.data();
            instance.clear();
        }
    }

private:
    // Function-local so that loading the library constructs nothing Qt-side.
    static QPointer<T>& Storage()
    {
        static QPointer<T> instance;
        return instance;
    }
};

}  // namespace lpcserver
