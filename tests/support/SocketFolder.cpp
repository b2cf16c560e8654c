#include "SocketFolder.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace lpctest {

namespace {

#if defined(_WIN32)
// A pipe's name doesn't depend on a folder: nothing to make.
struct Folder {
    std::string path;
};
#else
// Room left for "/lpc-XXXXXX/" and the names the tests make (about 45
// bytes) within the 107.
constexpr std::size_t kMaxBaseBytes = 40;

struct Folder {
    std::string path;
    pid_t owner = ::getpid();

    Folder()
    {
        const char* tmpdir = std::getenv("TMPDIR");
        std::vector<std::string> bases;
        if (tmpdir != nullptr && *tmpdir != '\0' && std::strlen(tmpdir) <= kMaxBaseBytes) {
            bases.emplace_back(tmpdir);
        }
        bases.emplace_back("/tmp");
        for (const std::string& base : bases) {
            std::string pattern = base + "/lpc-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                // Others may pass through, as through /tmp, to reach a
                // socket whose own rights are under test; not list it.
                ::chmod(pattern.c_str(), 0711);
                path = pattern;
                ::setenv("TMPDIR", path.c_str(), 1);
                return;
            }
        }
    }
    ~Folder()
    {
        // Not from a forked child that exits: the folder is its parent's.
        if (!path.empty() && ::getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

#endif

Folder& TheFolder()
{
    static Folder folder;
    return folder;
}

// Before main, while no other thread reads the environment.
[[maybe_unused]] const bool made_before_main = !TheFolder().path.empty();

}  // namespace

const std::string& SocketFolder()
{
    return TheFolder().path;
}

}  // namespace lpctest
