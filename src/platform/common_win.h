// Pieces shared by the Windows files of this folder.
#pragma once

#include <cstdint>
#include <string>

namespace lpcserver {
namespace platform {
namespace detail {

// The errno value that stands for a Windows error code (GetLastError()).
int ErrnoFor(unsigned long windows_error);

// *error = value where error isn't null.
void SetError(int* error, int value);

// UTF-8 <-> UTF-16.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);

// The pid as a DWORD, or 0 when out of its range.
unsigned long CheckedPid(int64_t pid);

// Whether the process (an open HANDLE with PROCESS_QUERY_LIMITED_INFORMATION)
// runs as the calling process's user: the same SID in both tokens.
bool SameUserAsCaller(void* process);

}  // namespace detail
}  // namespace platform
}  // namespace lpcserver
