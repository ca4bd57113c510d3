/*
 * Reads integers and texts out of JSON whose shape is uncertain, giving 0 or an empty string
 * instead of failing. Both integer readers fetch the member through integerAt and then apply their
 * own range rule: one falls back to 0, the other clamps.
 */
#include "foundation/JsonMembers.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace {

// The member when it is a JSON integer; null when the value is no object, the member is missing
// or it is of another type.
const nlohmann::json* integerAt(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  // The pointer refers into the caller's object, so it is good only while that object lives
  // unchanged.
  return found != object.end() && found->is_number_integer() ? &*found : nullptr;
}

}  // namespace

std::int32_t int32Member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* found = integerAt(object, name);
  if (found == nullptr) return 0;
  // Unsigned values pass is_number_integer too and are compared as unsigned: cast to int64 first,
  // 2^64-1 would become -1 and pass the range check below.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(value)
               : 0;
  }
  const auto value = found->get<std::int64_t>();
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()
             ? static_cast<std::int32_t>(value)
             : 0;
}

std::int64_t int64Member(const nlohmann::json& object, const char* name) {
  const nlohmann::json* found = integerAt(object, name);
  if (found == nullptr) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : std::numeric_limits<std::int64_t>::max();
  }
  return found->get<std::int64_t>();
}

std::string stringMember(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
