#pragma once
// What the service refuses in a function declaration (its name, its parameter schema), so tests
// can check declarations and whole requests as the service would.
#include <string>

#include <nlohmann/json.hpp>

namespace qh::test {

// Empty when the schema would be accepted; else the path of the first refused part and why.
std::string refused_schema_part(const nlohmann::json& schema);

// A function name the service takes: [A-Za-z_][A-Za-z0-9_.:-]*, at most 64 bytes.
bool accepted_function_name(const std::string& name);

// Empty when every function declaration of a generateContent body has a name and parameters the
// service takes; else what it would refuse first.
std::string refused_declaration(const nlohmann::json& body);

}  // namespace qh::test
