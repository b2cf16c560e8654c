#include "platform/platform.h"

#include <windows.h>

namespace lpcserver {
namespace platform {

int UsableCpuCount()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask)) {
        return 1;
    }
    int count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) {
        ++count;
    }
    return count > 0 ? count : 1;
}

int64_t ThreadInvoluntarySwitches()
{
    return -1;  // Windows counts context switches, not which were forced
}

}  // namespace platform
}  // namespace lpcserver
