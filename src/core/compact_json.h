#pragma once
// JSON text as the system writes it: compact, keys in the value's (sorted) order, and numbers with
// a fraction in their shortest form, so a value reads back exactly and the bytes stay the same
// wherever it is written (config.json, request bodies).
#include <string>

#include <nlohmann/json.hpp>

namespace qh::core {

// The shortest decimal that reads back as the same value, with no exponent padding: "0.7",
// "0.699999988079071", "1e-7", "1e20"; a whole number keeps ".0" ("1.0"). Not finite: "null".
std::string shortest_number_text(float v);
std::string shortest_number_text(double v);

// Compact text of `value`: strings, integers, booleans and null written as nlohmann's dump writes
// them (invalid UTF-8 handled by `on_invalid_utf8`, which throws by default), numbers with a
// fraction by shortest_number_text.
std::string compact_json(const nlohmann::json& value,
                         nlohmann::json::error_handler_t on_invalid_utf8 = nlohmann::json::error_handler_t::strict);

}  // namespace qh::core
