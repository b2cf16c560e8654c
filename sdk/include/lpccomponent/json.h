// lpccomponent/json.h: the JSON conveniences of lpccomponent.h
// (Component::RequestJson, NotifyJson, ReplyJson, DumpJson and
// Packet::BodyJson), with nlohmann/json as their JSON type. Include it
// where those are used; a component that sends bytes needs only
// lpccomponent.h.
#ifndef LPCCOMPONENT_JSON_H
#define LPCCOMPONENT_JSON_H

#include <lpccomponent/lpccomponent.h>

#include <nlohmann/json.hpp>

namespace lpccomponent {
namespace detail {

template <class Any> struct JsonType {
    using type = nlohmann::json;
};

}  // namespace detail
}  // namespace lpccomponent

#endif  // LPCCOMPONENT_JSON_H
