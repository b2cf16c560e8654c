/*
 * Gives the Windows code errno-style errors, conversion between UTF-8 and UTF-16, a same-user test
 * for processes and a pid range check. The user test reads both tokens through one helper and
 * keeps the calling process's own for later calls.
 */
#include "platform/common_win.h"
#include "platform/platform.h"

#include <cerrno>
#include <vector>

#include <windows.h>

namespace lpcserver {
namespace platform {

void SetPidfdDisabledForTesting(bool)
{
    // No pidfds here: a process HANDLE always pins its process.
}

namespace detail {

// Several Windows codes share one errno, so the original can't be recovered from the result; a
// code not listed becomes EIO.
int ErrnoFor(unsigned long windows_error)
{
    switch (windows_error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_INVALID_PARAMETER:  // OpenProcess of a pid that names no process
        return ESRCH;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_OPERATION_ABORTED:
        return ECANCELED;
    default:
        return EIO;
    }
}

void SetError(int* error, int value)
{
    if (error) {
        *error = value;
    }
}

std::wstring Wide(const std::string& text)
{
    if (text.empty()) {
        return std::wstring();
    }
    // The first call only measures. The explicit length means no terminator is counted: the two
    // UTF-8 bytes of "é" give size 1. A failed measurement gives 0 and so an empty string.
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(
            CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    // Measured, then converted, as in Wide; for CP_UTF8 the API requires the last two arguments to
    // be null.
    const int size = ::WideCharToMultiByte(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0],
            size, nullptr, nullptr);
    }
    return narrow;
}

namespace {

// The TOKEN_USER of a process's token; empty when it can't be read.
std::vector<BYTE> TokenUserOf(HANDLE process)
{
    // The Sid in a TOKEN_USER points into the same buffer, behind the struct, so the bytes are
    // handed back whole and must outlive any use of that pointer.
    std::vector<BYTE> user;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return user;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        user.clear();
    }
    ::CloseHandle(token);
    return user;
}

}  // namespace

// Whether the process runs as the calling process's user.
bool SameUserAsCaller(void* process)
{
    // A token that can't be read, on either side, counts as a different user.
    static const std::vector<BYTE> own = TokenUserOf(::GetCurrentProcess());
    if (own.empty()) {
        return false;
    }
    const std::vector<BYTE> user = TokenUserOf(process);
    if (user.empty()) {
        return false;
    }
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
        reinterpret_cast<const TOKEN_USER*>(own.data())->User.Sid);
}

unsigned long CheckedPid(int64_t pid)
{
    // The range check comes before the cast to 32 bits: 0x100000004 would otherwise turn into pid
    // 4, another process. 0 means refused.
    return pid > 0 && pid <= 0xFFFFFFFFll ? static_cast<unsigned long>(pid) : 0;
}

}  // namespace detail
}  // namespace platform
}  // namespace lpcserver
