// The host's own JSON bodies that the SDK acts on.
#pragma once

#include <string>

namespace lpccomponent {
namespace detail {

// A body of the host's "componentUninit" message: a JSON object whose
// "method" is that string.
bool IsUninitBody(const std::string& body);

}  // namespace detail
}  // namespace lpccomponent
