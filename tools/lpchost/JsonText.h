// JSON text for the tool's output lines, written by hand so that the fields
// of a record keep their documented order.
#pragma once

#include "lpcserver/lpcserver.h"

#include <string>
#include <string_view>

namespace lpchost {

// `text` as a JSON string literal. UTF-8 passes through; control characters,
// and bytes that are not part of valid UTF-8, come out as \u00XX.
std::string Quoted(std::string_view text);

// One callback record as one line of JSON, without the newline. Fields in
// this order: message_id, is_response, need_response, source_id,
// destination_id, extra_headers (an object), body (a string).
std::string RecordLine(const lpcserver::tag_LPCCallBackData& record);

}  // namespace lpchost
