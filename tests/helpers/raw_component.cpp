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
// Windows has no half close of a pipe: there half-closed exits with 2.
//
//   raw_component <server> <id> replay <steps> <received>
//
// plays a script, one step a line: "send <hex bytes>" writes those bytes,
// "recv" waits for one whole packet and appends it, as a line of hex, to
// <received>. Exits 0 after the last step, 4 when the connection ended
// before.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(_WIN32)
#include "Socket.h"

#include <cerrno>
#include <chrono>
#include <thread>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
// The SDK's own pipe calls: the same connection a component makes.
namespace detail = lpccomponent::detail;

[[noreturn]] void WaitForever()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

int Connect(const std::string& server)
{
    int error = 0;
    return detail::ConnectLocalSocket(detail::SocketPathFor(server, nullptr), 5000, &error);
}

bool WriteAll(int fd, const std::string& bytes)
{
    int error = 0;
    return detail::SendAll(fd, bytes.data(), bytes.size(), nullptr, 0, &error);
}

// Some bytes, waiting for them; 0 at the end of the stream or on an error.
long ReadSome(int fd, char* buffer, std::size_t size)
{
    int error = 0;
    for (;;) {
        const long n = detail::ReceiveNow(fd, buffer, size, &error);
        if (n >= 0) {
            return n;
        }
        if (error != EAGAIN || !detail::WaitReadable(fd, &error)) {
            return 0;
        }
    }
}
#else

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

[[noreturn]] void WaitForever()
{
    for (;;) {
        ::pause();
    }
}

// The connected socket, or -1.
int Connect(const std::string& server)
{
    const std::string path = SocketPath(server);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return -1;
    }
    return fd;
}

long ReadSome(int fd, char* buffer, std::size_t size)
{
    const ssize_t n = ::read(fd, buffer, size);
    return n > 0 ? static_cast<long>(n) : 0;
}
#endif

void ReadToEnd(int fd)
{
    char buffer[4096];
    while (ReadSome(fd, buffer, sizeof(buffer)) > 0) { }
}

// One whole packet from fd (what came after it stays in pending), or "" at
// the end of the stream.
std::string ReadPacket(int fd, std::string* pending)
{
    char buffer[65536];
    std::size_t end = 0;
    while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
        const long n = ReadSome(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::string();
        }
        pending->append(buffer, static_cast<std::size_t>(n));
    }
    end += 4;
    std::size_t body_size = 0;
    const std::size_t field = pending->rfind("\nbody-size:", end);
    if (field != std::string::npos) {
        body_size = std::strtoul(pending->c_str() + field + 11, nullptr, 10);
    }
    while (pending->size() < end + body_size) {
        const long n = ReadSome(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return std::string();
        }
        pending->append(buffer, static_cast<std::size_t>(n));
    }
    std::string packet = pending->substr(0, end + body_size);
    pending->erase(0, end + body_size);
    return packet;
}

std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

int Replay(int fd, const char* steps_path, const char* received_path)
{
    std::ifstream steps(steps_path);
    std::ofstream received(received_path, std::ios::app | std::ios::binary);
    if (!steps || !received) {
        return 2;
    }
    std::string pending;
    std::string step;
    while (std::getline(steps, step)) {
        if (step.compare(0, 5, "send ") == 0) {
            if (!WriteAll(fd, FromHex(step.substr(5)))) {
                return 4;
            }
        } else if (step == "recv") {
            const std::string packet = ReadPacket(fd, &pending);
            if (packet.empty()) {
                return 4;
            }
            received << Hex(packet) << "\n" << std::flush;
        }
    }
    return 0;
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
#if !defined(_WIN32)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_IGN);
#endif
    if (argc != 4 && !((argc == 5 || argc == 6) && std::strcmp(argv[3], "half-closed") == 0) &&
        !(argc == 6 && std::strcmp(argv[3], "replay") == 0)) {
        std::fprintf(stderr, "usage: raw_component <server> <id> <mode>\n");
        return 2;
    }
    const std::string id = argv[2];
    const std::string mode = argv[3];
    const int fd = Connect(argv[1]);
    if (fd < 0) {
        return 3;
    }
    std::string bytes;
    if (mode == "replay") {
        return Replay(fd, argv[4], argv[5]);
    }
    if (mode == "half-header") {
        bytes = Header(id, "5").substr(0, 30);
    } else if (mode == "half-body") {
        bytes = Header(id, "100") + std::string(10, 'b');
    } else if (mode == "endless-header") {
        bytes = "version:1\r\nsource-id:" + id + "\r\nx:" + std::string(2 << 20, 'h');
    } else if (mode == "huge-size") {
        bytes = Header(id, "4294967295");
    } else if (mode == "stall") {
        WaitForever();
    } else if (mode == "negative-size") {
        bytes = Header(id, "-5") + "abcde";
    } else if (mode == "half-closed") {
#if defined(_WIN32)
        return 2;
#else
        ::shutdown(fd, SHUT_RD);
#endif
        const long count = std::strtol(argv[4], nullptr, 10);
        for (long i = 0; i < count; ++i) {
            std::string body = std::to_string(i) + ".";
            body.resize(1024, '.');
            if (!WriteAll(fd, Header(id, "1024") + body)) {
                return 4;
            }
        }
        if (argc == 6) {
            WaitForever();
        }
        return 0;
    } else {
        return 2;
    }
    // A write may fail once the host has ended the connection: fine.
    WriteAll(fd, bytes);
    ReadToEnd(fd);
    return 0;
}
