// Plain POSIX helpers shared by the benchmark driver and its peer processes:
// blocking Unix stream sockets, a 4-byte length prefix, clocks, children.
// Everything here is for measuring; nothing of the library is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lpcbench {

// Monotonic nanoseconds.
int64_t NowNs();

// Reads or writes exactly size bytes; false on end of stream or error.
bool ReadFull(int fd, void* data, std::size_t size);
bool WriteFull(int fd, const void* data, std::size_t size);
// The length prefix and the payload with one system call.
bool WriteFrame(int fd, const char* payload, uint32_t size);
// One frame into *payload; false on end of stream or error.
bool ReadFrame(int fd, std::string* payload);

// A listening socket at path (an old file there is replaced), or -1.
int ListenAt(const std::string& path);
// Accepts one connection, waiting at most timeout_ms; -1 on time-out.
int AcceptWithin(int listen_fd, int timeout_ms);
// Connects to path, retrying while nobody listens yet, for at most timeout_ms.
int ConnectWithin(const std::string& path, int timeout_ms);

// Starts program with args (argv[0] is program); -1 on failure. The child
// gets SIGKILL when this process ends, so no peer outlives a crashed run.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args);
// SIGKILL and reap one child that this process started.
void KillChild(pid_t pid);
// Waits at most timeout_ms for a child to end on its own; true if it did.
bool WaitChild(pid_t pid, int timeout_ms);

// A fresh private directory under $TMPDIR, or /tmp when TMPDIR is too deep
// for a socket path in it.
std::string MakeTempDir(const char* prefix);
// Removes the directory and the files directly inside it.
void RemoveTempDir(const std::string& dir);

// CPU time (user + system, all threads) used so far by process pid, 0 for
// this one; -1 when it can't be read.
int64_t ProcessCpuNs(pid_t pid);

// Resident memory (VmRSS, bytes) and thread count of this process.
bool ReadOwnMemoryAndThreads(uint64_t* rss_bytes, int* threads);

}  // namespace lpcbench
