// Reading the members of the servers' JSON: what the servers send is not trusted to have the
// members or the types it should, so an absent member or one of another type reads as empty.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

// A text member; empty when absent, not a text, or `object` is no object.
inline std::string textMember(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return {};
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

// An integer member; 0 when absent or not an integer; an unsigned value past the signed range
// reads as the largest signed one rather than wrapping negative.
inline int64_t integerMember(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return 0;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer())
        return 0;
    if (found->is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(found->get<uint64_t>(), INT64_MAX));
    return found->get<int64_t>();
}
