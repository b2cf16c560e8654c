// Example service component: answers arithmetic requests.
//
//   {"op":"add","a":2,"b":3}   ->  {"result":5}        ("sub", "mul" and "div" too)
//   {"op":"crash"}             ->  abort(), so that a host sees a crash reported
//
// The host starts it as  lpc-example-calculator <server_name> <component_id>
// and it logs one line per request to stderr, which the host shows.
#include <lpccomponent/json.h>
#include <lpccomponent/lpccomponent.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#elif defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace {

// Whole results as integers: {"result":5}, not 5.0.
nlohmann::json Number(double value)
{
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        return static_cast<long long>(value);
    }
    return value;
}

nlohmann::json Calculate(const lpccomponent::Packet& packet)
{
    const nlohmann::json request = packet.BodyJson();
    if (!request.is_object()) {
        return {{"error", "not a JSON object"}};
    }
    const auto op_member = request.find("op");
    const std::string op = op_member != request.end() && op_member->is_string()
        ? op_member->get<std::string>()
        : std::string();
    if (op == "crash") {
#if defined(_WIN32)
        // On purpose, to show a crash report: an illegal instruction
        // (abort() would only exit with code 3 here).
#if defined(_MSC_VER) && !defined(__clang__)
        __ud2();
#else
        __builtin_trap();
#endif
#else
        // On purpose, to show a crash report; no core file wanted.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
#endif
    }
    const auto a = request.find("a");
    const auto b = request.find("b");
    if (a == request.end() || b == request.end() || !a->is_number() || !b->is_number()) {
        return {{"error", "a and b must be numbers"}};
    }
    const double x = a->get<double>();
    const double y = b->get<double>();
    if (op == "add") {
        return {{"result", Number(x + y)}};
    }
    if (op == "sub") {
        return {{"result", Number(x - y)}};
    }
    if (op == "mul") {
        return {{"result", Number(x * y)}};
    }
    if (op == "div") {
        return y != 0 ? nlohmann::json{{"result", Number(x / y)}}
                      : nlohmann::json{{"error", "division by zero"}};
    }
    return {{"error", "unknown op"}};
}

}  // namespace

int main(int argc, char** argv)
{
    std::string server_name;
    std::string id;
    if (!lpccomponent::Component::ParseCommandLine(argc, argv, &server_name, &id, nullptr)) {
        std::fprintf(stderr, "usage: %s <server_name> <component_id>\n", argv[0]);
        return 2;
    }

    // Handlers first, so that no packet arrives before they are set.
    lpccomponent::Component component;
    component.OnRequest([&](const lpccomponent::Packet& request) {
        std::fprintf(stderr, "%s: request from %s: %s\n", id.c_str(), request.source_id.c_str(),
            request.body.c_str());
        component.ReplyJson(request, Calculate(request));
    });
    // Nobody waits for an answer to a notification, but {"op":"crash"} still works.
    component.OnNotification(
        [](const lpccomponent::Packet& notification) { Calculate(notification); });

    std::string error;
    if (!component.Connect(server_name, id, 10000, &error)) {
        std::fprintf(stderr, "%s: cannot connect to %s: %s\n", id.c_str(), server_name.c_str(),
            error.c_str());
        return 1;
    }
    // Until the host unloads us ("componentUninit") or goes away.
    component.RunUntilClosed();
    return 0;
}
