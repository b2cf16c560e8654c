#include "platform/common_win.h"
#include "platform/platform.h"

#include <cerrno>

#include <windows.h>

namespace lpcserver {
namespace platform {

// A Windows user is a SID, not a number: 1 stands for the calling process's
// user, 0 for any other, so that comparing with CurrentUserId() asks "same
// user?" as it does on Linux.
namespace {
constexpr uint32_t kCallingUser = 1;
constexpr uint32_t kOtherUser = 0;
}  // namespace

std::optional<uint32_t> PeerUserId(intptr_t socket_fd)
{
    const int64_t pid = PeerProcessId(socket_fd);
    if (pid == 0) {
        return std::nullopt;
    }
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) {
        // Another user's process may not even be opened.
        return ::GetLastError() == ERROR_ACCESS_DENIED ? std::optional<uint32_t>(kOtherUser)
                                                       : std::nullopt;
    }
    const bool same = detail::SameUserAsCaller(process);
    ::CloseHandle(process);
    return same ? kCallingUser : kOtherUser;
}

uint32_t CurrentUserId()
{
    return kCallingUser;
}

bool MakePrivateFolder(const std::string& path, int* error)
{
    // Under the user's own TEMP, which Windows keeps to that user: what is
    // left to check is that it is a folder of its own, not a link elsewhere.
    const std::wstring wide = detail::Wide(path);
    if (!::CreateDirectoryW(wide.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = detail::ErrnoFor(::GetLastError());
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = detail::ErrnoFor(::GetLastError());
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ENOTDIR;
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *error = EPERM;
        return false;
    }
    return true;
}

}  // namespace platform
}  // namespace lpcserver
