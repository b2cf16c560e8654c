// Just enough JSON to read the host's control bodies ({"method":...} and
// {"errorCode":...,"errorModule":...}); the SDK has no JSON dependency.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace lpccomponent {
namespace detail {

// True when text is exactly one JSON object (surrounding white space
// allowed). Its top-level members with string values go into *members,
// decoded to UTF-8; members of other types are checked and skipped. A repeated
// key keeps its last value.
bool ReadJsonStringMembers(std::string_view text, std::map<std::string, std::string>* members);

// A body of the host's "componentUninit" message.
bool IsUninitBody(std::string_view body);

}  // namespace detail
}  // namespace lpccomponent
