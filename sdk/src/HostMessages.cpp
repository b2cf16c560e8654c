#include "HostMessages.h"

#include "lpccomponent/lpccomponent.h"

#include <nlohmann/json.hpp>

namespace lpccomponent {

namespace {

// Parsed without exceptions: a body that isn't JSON is discarded.
nlohmann::json ParseObject(const std::string& body)
{
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    return value.is_object() ? value : nlohmann::json();
}

}  // namespace

namespace detail {

bool IsUninitBody(const std::string& body)
{
    // The host sends 28 bytes; anything long is some other message, and
    // needn't be parsed on the reader thread.
    if (body.size() > 4096) {
        return false;
    }
    const nlohmann::json message = ParseObject(body);
    const auto method = message.find("method");
    return method != message.end() && method->is_string() && *method == "componentUninit";
}

std::string ErrorResponseBody(int code, const std::string& module)
{
    // Keys sort as written: errorCode, errorModule.
    const nlohmann::json body = {{"errorCode", std::to_string(code)}, {"errorModule", module}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace detail

bool ParseErrorResponse(const std::string& body, std::string* error_code, std::string* error_module)
{
    const nlohmann::json message = ParseObject(body);
    const auto code = message.find("errorCode");
    if (code == message.end() || !code->is_string()) {
        return false;
    }
    if (error_code != nullptr) {
        *error_code = code->get<std::string>();
    }
    if (error_module != nullptr) {
        const auto module = message.find("errorModule");
        *error_module = module != message.end() && module->is_string() ? module->get<std::string>()
                                                                       : std::string();
    }
    return true;
}

}  // namespace lpccomponent
