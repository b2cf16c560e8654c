// The tests' sockets live in a short private folder, whatever TMPDIR says:
// a local socket's path holds at most 107 bytes, and a deep TMPDIR (or one
// in a deep build tree) would leave no room for the names. No Qt here, for
// hosts that touch none before Init.
#pragma once

#include <string>

namespace lpctest {

// The folder: made before main, under TMPDIR when that is short, else under
// /tmp, and removed at exit. TMPDIR points to it from then on, so the
// library's sockets, the components' and the helpers' temporary files all
// go there.
const std::string& SocketFolder();

}  // namespace lpctest
