/*
 * Declares the records of one generateContent call in both directions. A GenerateRequest holds an
 * optional system instruction, the conversation contents, optional tools and an optional
 * generation config. make assembles one from plain values and a Model, and to_json and body turn
 * it into the JSON that is sent. On the reply side, parse_response fills a GenerateResponse from
 * the body text: its candidates, optional usage counts and an optional ApiError.
 */
#pragma once
// The generateContent request and response records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "gemini/model.h"
#include "gemini/types.h"

namespace qh::gemini {

struct FunctionDeclaration {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

struct Tool {
  std::vector<FunctionDeclaration> function_declarations;  // "functionDeclarations"
  std::optional<nlohmann::json> google_search;              // "googleSearch"
  nlohmann::json to_json() const;
};

struct ThinkingConfig {
  std::uint32_t thinking_budget = 0;
};

struct GenerationConfig {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<ThinkingConfig> thinking_config;
};

struct GenerateRequest {
  std::optional<Content> system_instruction;
  std::vector<Content> contents;
  std::optional<std::vector<Tool>> tools;
  std::optional<GenerationConfig> generation_config;

  static GenerateRequest make(const std::string& system, std::vector<Content> contents,
                              std::optional<std::vector<Tool>> tools, Model model,
                              std::uint32_t max_output_tokens, float temperature);
  nlohmann::json to_json() const;
  // The compact body text; keys sorted at every depth.
  std::string body() const;
};

// content is optional, so a candidate can carry only a finish reason, or nothing.
struct Candidate {
  std::optional<Content> content;
  std::optional<std::string> finish_reason;
};

struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;
  std::uint32_t candidates_token_count = 0;
  std::uint32_t total_token_count = 0;
  std::uint32_t thoughts_token_count = 0;
};

struct ApiError {
  // Each field may be absent on its own, independently of the others.
  std::optional<std::uint32_t> code;
  std::optional<std::string> message;
  std::optional<std::string> status;
};

struct GenerateResponse {
  std::vector<Candidate> candidates;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<ApiError> error;
};

// Reads a response body; the failure is the JSON reader's message with its position.
core::Result<GenerateResponse> parse_response(std::string_view body);

}  // namespace qh::gemini
