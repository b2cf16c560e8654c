// The JSON bodies that the SDK itself reads or writes.
#pragma once

#include <string>

namespace lpccomponent {
namespace detail {

// A body of the host's "componentUninit" message: a JSON object whose
// "method" is that string.
bool IsUninitBody(const std::string& body);

// The body of the SDK's own error response:
// {"errorCode":"<code>","errorModule":"<module>"}, compact.
std::string ErrorResponseBody(int code, const std::string& module);

}  // namespace detail
}  // namespace lpccomponent
