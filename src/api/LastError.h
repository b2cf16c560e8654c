// The calling thread's last error code. A code stays until a later failure on
// the same thread replaces it; success never clears it. Any thread may call
// both functions, under any lock of the library.
#pragma once

namespace lpcserver {

void SetLPCLastError(const int& code);
// Declared in lpcserver.h as well; defined next to SetLPCLastError.
int GetLPCLastError();

}  // namespace lpcserver
