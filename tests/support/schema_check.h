#pragma once
// What the model's function declarations refuse in a parameter schema, so tests can check a
// reduced schema as the service would.
#include <string>

#include <nlohmann/json.hpp>

namespace qh::test {

// Empty when the schema would be accepted; else the path of the first refused part and why.
std::string refused_schema_part(const nlohmann::json& schema);

}  // namespace qh::test
