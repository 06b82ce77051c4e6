#pragma once
// The conversation as it travels to and from generateContent.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace qh::gemini {

struct FunctionCall {
  std::string name;
  nlohmann::json args;
  bool operator==(const FunctionCall&) const = default;
};

struct FunctionResponse {
  std::string name;
  nlohmann::json response;
  bool operator==(const FunctionResponse&) const = default;
};

struct InlineData {
  std::string mime_type;  // "mimeType"
  std::string data;       // standard Base64
  bool operator==(const InlineData&) const = default;
};

struct Part {
  enum class Kind { Text, FunctionCall, FunctionResponse, InlineData, Thought };
  Kind kind = Kind::Text;
  std::string text;                 // Text and Thought
  bool thought = false;             // Thought
  FunctionCall function_call;       // FunctionCall
  FunctionResponse function_response;
  InlineData inline_data;
  // Gemini 3 models sign their parts and refuse a later history without the signature, so it is
  // kept from the reply and written back unchanged.
  std::optional<std::string> thought_signature;

  static Part make_text(std::string text);
  static Part make_function_call(std::string name, nlohmann::json args);
  static Part make_function_response(std::string name, nlohmann::json response);
  static Part make_inline_data(std::string mime_type, std::string data);

  nlohmann::json to_json() const;
  bool operator==(const Part&) const = default;
};

struct Content {
  std::optional<std::string> role;
  std::vector<Part> parts;

  static Content user(std::vector<Part> parts);
  nlohmann::json to_json() const;
  bool operator==(const Content&) const = default;
};

// Reading, for the response reader; throws core::json::Error.
Content read_content(const core::json::Document& doc, const core::json::Node& node);

}  // namespace qh::gemini
