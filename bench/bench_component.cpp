// The component side of the bus measurements, built on the SDK like any
// component.
//
//   lpcbench_component <server> <id> work [spin_us]   answers the requests below
//   lpcbench_component <server> <id> idle             only stays connected
//
// spin_us sets ComponentOptions::spin_us; without it, its default.
//
// Requests in work mode; the first byte of the body says what to do:
//   e...                 answer with the same body
//   c                    answer with the number of notifications received
//                        since the last "c", in decimal
//   f <n> <size>         notify "0" n times with bodies of size bytes, then
//                        answer "ok"
//   r <peer> <n> <size>  request <peer> n times with an "e" body of size
//                        bytes, one after the other; answer with the median
//                        and the 99th percentile round trip in nanoseconds,
//                        then how many were made
// Both modes end on componentUninit.
#include "BenchIo.h"

#include <lpccomponent/lpccomponent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lpccomponent::Component;
using lpccomponent::Packet;
using lpccomponent::Result;

void Flood(Component& component, const Packet& request)
{
    std::istringstream in(request.body.substr(1));
    long count = 0;
    std::size_t size = 0;
    in >> count >> size;
    const std::string body(size, 'n');
    for (long i = 0; i < count; ++i) {
        if (component.Notify(lpccomponent::kServerId, body) != Result::kOk) {
            component.Reply(request, "failed");
            return;
        }
    }
    component.Reply(request, "ok");
}

void RoundTrips(Component& component, const Packet& request)
{
    std::istringstream in(request.body.substr(1));
    std::string peer;
    long count = 0;
    std::size_t size = 0;
    in >> peer >> count >> size;
    std::string body(std::max<std::size_t>(size, 1), 'x');
    body[0] = 'e';
    std::vector<int64_t> samples;
    samples.reserve(static_cast<std::size_t>(std::max(count, 0L)));
    // Bounded in time as well as in count.
    const int64_t give_up = lpcbench::NowNs() + int64_t{10} * 1000000000;
    for (long i = 0; i < count && lpcbench::NowNs() < give_up; ++i) {
        Packet response;
        const int64_t start = lpcbench::NowNs();
        if (component.Request(peer, body, 5000, &response) != Result::kOk) {
            component.Reply(request, "failed");
            return;
        }
        samples.push_back(lpcbench::NowNs() - start);
    }
    if (samples.empty()) {
        component.Reply(request, "failed");
        return;
    }
    std::sort(samples.begin(), samples.end());
    const int64_t median = samples[samples.size() / 2];
    const int64_t p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    component.Reply(request,
        std::to_string(median) + " " + std::to_string(p99) + " " + std::to_string(samples.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    std::string server;
    std::string id;
    std::vector<std::string> rest;
    if (!Component::ParseCommandLine(argc, argv, &server, &id, &rest) || rest.empty() ||
        rest.size() > 2) {
        std::fprintf(stderr, "usage: lpcbench_component <server> <id> work|idle [spin_us]\n");
        return 2;
    }
    lpccomponent::ComponentOptions options;
    // Everything but "r", which waits in Request, is answered on the reader.
    options.run_on_reader = [](const Packet& packet) {
        return packet.body.empty() || packet.body[0] != 'r';
    };
    // Bursts written together: what a component that sends many small
    // packets would choose.
    options.write_each_packet = false;
    if (rest.size() == 2) {
        options.spin_us = std::atoi(rest[1].c_str());
    }
    Component component(options);
    long notifications = 0;  // one handler at a time
    if (rest[0] == "work") {
        component.OnNotification([&notifications](const Packet&) { ++notifications; });
        component.OnRequest([&component, &notifications](const Packet& request) {
            switch (request.body.empty() ? 'e' : request.body[0]) {
            case 'c':
                component.Reply(request, std::to_string(notifications));
                notifications = 0;
                break;
            case 'f':
                Flood(component, request);
                break;
            case 'r':
                RoundTrips(component, request);
                break;
            default:
                component.Reply(request, request.body);
                break;
            }
        });
    }
    std::string error;
    if (!component.Connect(server, id, 10000, &error)) {
        std::fprintf(stderr, "lpcbench_component: %s\n", error.c_str());
        return 3;
    }
    component.RunUntilClosed();
    return 0;
}
