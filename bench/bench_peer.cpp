// The far ends of the baselines, as separate processes. Frames are a 4-byte
// length (host order) and the payload; blocking I/O throughout.
//
//   lpcbench_peer echo <path>         listens, accepts one, echoes every frame
//   lpcbench_peer sink <path>         listens, accepts one, counts frames; an
//                                     empty frame is answered with the count
//                                     (8 bytes) and resets it
//   lpcbench_peer relay <path>        listens, accepts two, and forwards each
//                                     one's frames to the other, one thread per
//                                     connection
//   lpcbench_peer echo-client <path>  connects and echoes every frame
//   lpcbench_peer hello <path>        connects, writes one byte, waits for the
//                                     end of the stream
//   lpcbench_peer dbus <address>      owns lpc.bench.Peer on that bus: Echo
//                                     (bytes back), Sink (counted, no reply
//                                     needed), Count (the count, then reset)
#include "BenchIo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#ifdef LPCBENCH_HAVE_DBUS
#include <dbus/dbus.h>
#endif

namespace {

using namespace lpcbench;

constexpr int kAcceptMs = 20000;

int AcceptOne(const std::string& path)
{
    const int listener = ListenAt(path);
    if (listener < 0) {
        return -1;
    }
    const int fd = AcceptWithin(listener, kAcceptMs);
    ::close(listener);
    return fd;
}

int Echo(int fd)
{
    std::string payload;
    while (ReadFrame(fd, &payload)) {
        if (!WriteFrame(fd, payload.data(), static_cast<uint32_t>(payload.size()))) {
            return 1;
        }
    }
    return 0;
}

int Sink(int fd)
{
    std::string payload;
    uint64_t count = 0;
    while (ReadFrame(fd, &payload)) {
        if (!payload.empty()) {
            ++count;
            continue;
        }
        if (!WriteFull(fd, &count, sizeof(count))) {
            return 1;
        }
        count = 0;
    }
    return 0;
}

void Forward(int from, int to)
{
    std::string payload;
    while (ReadFrame(from, &payload)) {
        if (!WriteFrame(to, payload.data(), static_cast<uint32_t>(payload.size()))) {
            break;
        }
    }
    ::shutdown(to, SHUT_RDWR);
}

int Relay(const std::string& path)
{
    const int listener = ListenAt(path);
    if (listener < 0) {
        return 1;
    }
    const int a = AcceptWithin(listener, kAcceptMs);
    const int b = a < 0 ? -1 : AcceptWithin(listener, kAcceptMs);
    ::close(listener);
    if (b < 0) {
        return 1;
    }
    std::thread to_b(Forward, a, b);
    std::thread to_a(Forward, b, a);
    to_b.join();
    to_a.join();
    return 0;
}

int Hello(int fd)
{
    const char byte = 'h';
    if (!WriteFull(fd, &byte, 1)) {
        return 1;
    }
    char sink[64];
    while (::read(fd, sink, sizeof(sink)) > 0) { }
    return 0;
}

#ifdef LPCBENCH_HAVE_DBUS
int DBusPeer(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection || !dbus_bus_register(connection, &error)) {
        std::fprintf(stderr, "lpcbench_peer: %s\n", error.message ? error.message : "no bus");
        return 1;
    }
    dbus_connection_set_max_message_size(connection, 256L << 20);
    dbus_connection_set_max_received_size(connection, 1024L << 20);
    if (dbus_bus_request_name(connection, "lpc.bench.Peer", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        return 1;
    }
    uint64_t count = 0;
    while (dbus_connection_read_write(connection, -1)) {
        while (DBusMessage* message = dbus_connection_pop_message(connection)) {
            DBusMessage* reply = nullptr;
            if (dbus_message_is_method_call(message, "lpc.bench.Peer", "Echo")) {
                const char* data = nullptr;
                int size = 0;
                dbus_message_get_args(message, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                    &size, DBUS_TYPE_INVALID);
                reply = dbus_message_new_method_return(message);
                dbus_message_append_args(
                    reply, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, size, DBUS_TYPE_INVALID);
            } else if (dbus_message_is_method_call(message, "lpc.bench.Peer", "Sink")) {
                ++count;
                if (!dbus_message_get_no_reply(message)) {
                    reply = dbus_message_new_method_return(message);
                }
            } else if (dbus_message_is_method_call(message, "lpc.bench.Peer", "Count")) {
                reply = dbus_message_new_method_return(message);
                dbus_uint64_t value = count;
                dbus_message_append_args(reply, DBUS_TYPE_UINT64, &value, DBUS_TYPE_INVALID);
                count = 0;
            }
            if (reply) {
                dbus_connection_send(connection, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(message);
        }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: lpcbench_peer <mode> <path-or-address>\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string where = argv[2];
    if (mode == "relay") {
        return Relay(where);
    }
#ifdef LPCBENCH_HAVE_DBUS
    if (mode == "dbus") {
        return DBusPeer(where);
    }
#endif
    const bool connects = mode == "echo-client" || mode == "hello";
    const int fd = connects ? ConnectWithin(where, kAcceptMs) : AcceptOne(where);
    if (fd < 0) {
        std::fprintf(stderr, "lpcbench_peer %s: no connection on %s\n", mode.c_str(), argv[2]);
        return 1;
    }
    if (mode == "echo" || mode == "echo-client") {
        return Echo(fd);
    }
    if (mode == "sink") {
        return Sink(fd);
    }
    if (mode == "hello") {
        return Hello(fd);
    }
    return 2;
}
