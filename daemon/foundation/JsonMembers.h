// Typed reads of the members of JSON objects that come from outside (the management server,
// policy documents), where a member may be missing or of another type than expected.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

// A member as a 32-bit integer; 0 when the value is no object, the member is missing, is no
// JSON integer (texts, fractions and booleans alike) or lies outside the 32-bit range.
std::int32_t int32Member(const nlohmann::json& object, const char* name);

// A member as a 64-bit integer; 0 when the value is no object, the member is missing or is no
// JSON integer; an unsigned value past the signed range reads as the largest signed one rather
// than wrapping negative.
std::int64_t int64Member(const nlohmann::json& object, const char* name);

// A member as a text; empty when the value is no object or the member is missing or no JSON
// string.
std::string stringMember(const nlohmann::json& object, const char* name);
