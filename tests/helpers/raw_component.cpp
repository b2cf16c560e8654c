// A component that speaks the wire badly, for the fault tests: connects to
// the host's socket itself (no SDK), writes what its mode says, and then
// either exits at once or waits until the host ends the connection.
//
//   raw_component <server> <id> <mode>
//
// Modes: half-header, half-body (a packet cut short: the test kills the
// process there), endless-header (2 MiB without a header end), huge-size
// (body-size above the bound), negative-size (body-size:-5). Then it waits
// until the host ends the connection, or it is killed. stall writes
// nothing and never reads: it just holds the connection.
//
//   raw_component <server> <id> half-closed <count> [stay]
//
// ends its reading half at once (the host's writes then fail), then writes
// count notifications to "0" with bodies "<i>." padded with '.' to 1 KiB,
// and exits; with stay it keeps the connection open instead, until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::string SocketPath(const std::string& server)
{
    if (server.find('/') != std::string::npos) {
        return server;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir + "/" + server;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Header(const std::string& id, const std::string& body_size)
{
    return "version:1\r\nsource-id:" + id +
        "\r\ndestination-id:0\r\nmessage-id:1\r\nneed-response:0\r\nis-response:0\r\n"
        "body-size:" +
        body_size + "\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 4 && !((argc == 5 || argc == 6) && std::strcmp(argv[3], "half-closed") == 0)) {
        std::fprintf(stderr, "usage: raw_component <server> <id> <mode>\n");
        return 2;
    }
    const std::string id = argv[2];
    const std::string mode = argv[3];
    const std::string path = SocketPath(argv[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return 2;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return 3;
    }
    std::string bytes;
    if (mode == "half-header") {
        bytes = Header(id, "5").substr(0, 30);
    } else if (mode == "half-body") {
        bytes = Header(id, "100") + std::string(10, 'b');
    } else if (mode == "endless-header") {
        bytes = "version:1\r\nsource-id:" + id + "\r\nx:" + std::string(2 << 20, 'h');
    } else if (mode == "huge-size") {
        bytes = Header(id, "4294967295");
    } else if (mode == "stall") {
        for (;;) {
            ::pause();
        }
    } else if (mode == "negative-size") {
        bytes = Header(id, "-5") + "abcde";
    } else if (mode == "half-closed") {
        ::shutdown(fd, SHUT_RD);
        const long count = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < count; ++i) {
            std::string body = std::to_string(i) + ".";
            body.resize(1024, '.');
            if (!WriteAll(fd, Header(id, "1024") + body)) {
                return 4;
            }
        }
        if (argc == 6) {
            for (;;) {
                ::pause();
            }
        }
        return 0;
    } else {
        return 2;
    }
    // A write may fail once the host has ended the connection: fine.
    WriteAll(fd, bytes);
    char buffer[4096];
    while (::read(fd, buffer, sizeof(buffer)) > 0) { }
    return 0;
}
