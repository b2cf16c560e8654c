// Example component that uses another component over the bus.
//
//   {"name":"Ada","a":6,"b":7}
//     -> asks the calculator {"op":"mul","a":6,"b":7}, gets {"result":42}
//     -> answers {"greeting":"Hello, Ada! The calculator says 6 * 7 = 42."}
//
// The host starts it as  lpc-example-greeter <server_name> <component_id> [calculator_id]
// (calculator_id defaults to "calculator").
#include <lpccomponent/json.h>
#include <lpccomponent/lpccomponent.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using lpccomponent::Component;
using lpccomponent::Packet;
using lpccomponent::Result;

// Members of the request, or the fallback when missing or of another type.
nlohmann::json NumberMember(const nlohmann::json& object, const char* key, int fallback)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_number() ? *it : nlohmann::json(fallback);
}

std::string StringMember(const nlohmann::json& object, const char* key, const char* fallback)
{
    const auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

nlohmann::json Greet(Component& component, const std::string& calculator, const Packet& request)
{
    const nlohmann::json body = request.BodyJson();
    const std::string name = StringMember(body, "name", "stranger");
    // Numbers as given: 6 stays 6, 1.5 stays 1.5.
    const nlohmann::json a = NumberMember(body, "a", 6);
    const nlohmann::json b = NumberMember(body, "b", 7);

    // A request to another component goes through the host like any other.
    // This runs on a handler thread, so blocking here is fine.
    // ordered_json keeps the fields in the order written: op, a, b.
    const nlohmann::ordered_json question = {{"op", "mul"}, {"a", a}, {"b", b}};
    Packet response;
    const Result result = component.Request(calculator, question.dump(), 5000, &response);
    const nlohmann::json answer = response.BodyJson();
    if (result != Result::kOk) {
        std::string error_code;
        lpccomponent::ParseErrorResponse(response.body, &error_code, nullptr);
        const std::string why = result == Result::kErrorResponse
            ? "unreachable, errorCode " + error_code
            : lpccomponent::ResultName(result);
        return {{"error", calculator + " did not answer: " + why}};
    }
    const auto product = answer.is_object() ? answer.find("result") : answer.end();
    const std::string said =
        product != answer.end() && product->is_number() ? product->dump() : "nothing useful";
    return {{"greeting",
        "Hello, " + name + "! The calculator says " + a.dump() + " * " + b.dump() + " = " + said +
            "."}};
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
        component.ReplyJson(request, Greet(component, calculator, request));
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
