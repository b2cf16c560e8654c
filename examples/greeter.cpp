// Example component that uses another component over the bus.
//
//   {"name":"Ada","a":6,"b":7}
//     -> asks the calculator {"op":"mul","a":6,"b":7}, gets {"result":42}
//     -> answers {"greeting":"Hello, Ada! The calculator says 6 * 7 = 42."}
//
// The host starts it as  lpc-example-greeter <server_name> <component_id> [calculator_id]
// (calculator_id defaults to "calculator").
#include "ExampleJson.h"

#include <lpccomponent/lpccomponent.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using lpccomponent::Component;
using lpccomponent::Packet;
using lpccomponent::Result;

std::string Greet(Component& component, const std::string& calculator, const std::string& body)
{
    const std::string name = example::GetString(body, "name").value_or("stranger");
    const std::string a = example::Number(example::GetNumber(body, "a").value_or(6));
    const std::string b = example::Number(example::GetNumber(body, "b").value_or(7));

    // A request to another component goes through the host like any other.
    // This runs on a handler thread, so blocking here is fine.
    Packet response;
    const Result result = component.Request(
        calculator, R"({"op":"mul","a":)" + a + R"(,"b":)" + b + "}", 5000, &response);
    if (result != Result::kOk) {
        std::string error_code;
        lpccomponent::ParseErrorResponse(response.body, &error_code, nullptr);
        const std::string why = result == Result::kErrorResponse
            ? "unreachable, errorCode " + error_code
            : lpccomponent::ResultName(result);
        return R"({"error":)" + example::Quote(calculator + " did not answer: " + why) + "}";
    }
    const std::optional<double> product = example::GetNumber(response.body, "result");
    const std::string said = product ? example::Number(*product) : "nothing useful";
    return R"({"greeting":)" +
        example::Quote(
            "Hello, " + name + "! The calculator says " + a + " * " + b + " = " + said + ".") +
        "}";
}

}  // namespace

int main(int argc, char** argv)
{
    std::string server_name;
    std::string id;
    std::vector<std::string> args;
    if (!Component::ParseCommandLine(argc, argv, &server_name, &id, &args)) {
        std::fprintf(stderr, "usage: %s <server_name> <component_id> [calculator_id]\n", argv[0]);
        return 2;
    }
    const std::string calculator = args.empty() ? "calculator" : args[0];

    Component component;
    component.OnRequest([&](const Packet& request) {
        std::fprintf(stderr, "%s: request from %s: %s\n", id.c_str(), request.source_id.c_str(),
            request.body.c_str());
        component.Reply(request, Greet(component, calculator, request.body));
    });

    std::string error;
    if (!component.Connect(server_name, id, 10000, &error)) {
        std::fprintf(stderr, "%s: cannot connect to %s: %s\n", id.c_str(), server_name.c_str(),
            error.c_str());
        return 1;
    }
    component.RunUntilClosed();
    return 0;
}
