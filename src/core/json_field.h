#pragma once
// One member of a JSON value that came from outside (tool arguments, tool results): the value may
// be of any kind, and a value that is not an object counts as one without members.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qh::core {

// The member `key` of `value`, or null when `value` is not an object or has no such member.
inline const nlohmann::json* json_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The same, only when the member is a JSON string.
inline const std::string* json_text_field(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* field = json_field(value, key);
  return field && field->is_string() ? &field->get_ref<const std::string&>() : nullptr;
}

}  // namespace qh::core
