// A value per thread for types with a destructor. MinGW's thread_local
// can't hold one: its emulated TLS frees a thread's storage before the
// destructors run, so each thread's end reads freed memory and frees the
// value's own memory twice. On Windows the value lives on the heap and a
// slot of the system's ends it with its thread.
#pragma once

#include "Socket.h"

namespace lpccomponent {
namespace detail {

// This thread's T for Tag, made at its first use here.
template <class T, class Tag> T& ThisThreads()
{
#ifdef _WIN32
    thread_local T* value = nullptr;
    if (value == nullptr) {
        value = new T();
        AtThreadEnd([](void* ended) { delete static_cast<T*>(ended); }, value);
    }
    return *value;
#else
    thread_local T value;
    return value;
#endif
}

}  // namespace detail
}  // namespace lpccomponent
