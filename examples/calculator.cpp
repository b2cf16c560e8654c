// Example service component: answers arithmetic requests.
//
//   {"op":"add","a":2,"b":3}   ->  {"result":5}        ("sub", "mul" and "div" too)
//   {"op":"crash"}             ->  abort(), so that a host sees a crash reported
//
// The host starts it as  lpc-example-calculator <server_name> <component_id>
// and it logs one line per request to stderr, which the host shows.
#include "ExampleJson.h"

#include <lpccomponent/lpccomponent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

namespace {

std::string Calculate(const std::string& body)
{
    const std::string op = example::GetString(body, "op").value_or("");
    if (op == "crash") {
        // On purpose, to show a crash report; no core file wanted.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::abort();
    }
    const std::optional<double> a = example::GetNumber(body, "a");
    const std::optional<double> b = example::GetNumber(body, "b");
    if (!a || !b) {
        return R"({"error":"a and b must be numbers"})";
    }
    double result = 0;
    if (op == "add") {
        result = *a + *b;
    } else if (op == "sub") {
        result = *a - *b;
    } else if (op == "mul") {
        result = *a * *b;
    } else if (op == "div" && *b != 0) {
        result = *a / *b;
    } else if (op == "div") {
        return R"({"error":"division by zero"})";
    } else {
        return R"({"error":"unknown op"})";
    }
    return R"({"result":)" + example::Number(result) + "}";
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
        component.Reply(request, Calculate(request.body));
    });
    // Nobody waits for an answer to a notification, but {"op":"crash"} still works.
    component.OnNotification(
        [](const lpccomponent::Packet& notification) { Calculate(notification.body); });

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
