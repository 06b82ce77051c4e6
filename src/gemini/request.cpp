/*
 * Turns a generateContent request into its JSON body and reads a reply body back into a
 * GenerateResponse. make assembles the request with the thinking budget from the model's table
 * row, to_json maps its fields to the keys the service reads, and body serializes that compactly.
 * parse_response hands the body to a document decoder, where record pairs each expected field with
 * a presence rule and a callback that stores it; small readers handle candidates, usage counts and
 * an error object.
 */
#include "gemini/request.h"

#include <cmath>

#include "core/compact_json.h"

namespace qh::gemini {

using core::json::Document;
using core::json::Node;
using core::json::Presence;

// A tool with no declarations and no search setting serializes as an empty object.
nlohmann::json Tool::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  if (!function_declarations.empty()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& d : function_declarations)
      arr.push_back({{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}});
    j["functionDeclarations"] = std::move(arr);
  }
  if (google_search) j["googleSearch"] = *google_search;
  return j;
}

// The system text always becomes one text part, even when empty, and every generation setting is
// filled, so to_json emits all three of its keys.
GenerateRequest GenerateRequest::make(const std::string& system, std::vector<Content> contents,
                                      std::optional<std::vector<Tool>> tools, Model model,
                                      std::uint32_t max_output_tokens, float temperature) {
  GenerateRequest r;
  Content sys;
  sys.parts.push_back(Part::make_text(system));
  r.system_instruction = std::move(sys);
  r.contents = std::move(contents);
  r.tools = std::move(tools);
  // For example Model::Gemini25Pro takes thinking budget 2048 from its row.
  r.generation_config = GenerationConfig{temperature, max_output_tokens, ThinkingConfig{info(model).thinking_budget}};
  return r;
}

nlohmann::json GenerateRequest::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  // contents is always written, as an empty array when there are none.
  if (system_instruction) j["system_instruction"] = system_instruction->to_json();
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : contents) arr.push_back(c.to_json());
  j["contents"] = std::move(arr);
  if (tools) {
    nlohmann::json ts = nlohmann::json::array();
    for (const auto& t : *tools) ts.push_back(t.to_json());
    j["tools"] = std::move(ts);
  }
  if (generation_config) {
    nlohmann::json g = nlohmann::json::object();
    if (generation_config->max_output_tokens) g["maxOutputTokens"] = *generation_config->max_output_tokens;
    if (generation_config->temperature) {
      // Widened to double: the wire carries the float's exact value in shortest double form.
      double t = static_cast<double>(*generation_config->temperature);
      // NaN and infinities have no JSON number form, so they go out as null.
      g["temperature"] = std::isfinite(t) ? nlohmann::json(t) : nlohmann::json(nullptr);
    }
    if (generation_config->thinking_config)
      g["thinkingConfig"] = {{"thinkingBudget", generation_config->thinking_config->thinking_budget}};
    j["generationConfig"] = std::move(g);
  }
  return j;
}

// Exceptions from building or serializing the JSON propagate; exchange in the client reports them
// as a serialize error.
std::string GenerateRequest::body() const { return core::compact_json(to_json()); }

namespace {

UsageMetadata read_usage(const Document& doc, const Node& node) {
  UsageMetadata u;
  doc.record(node, "struct UsageMetadata",
             {{"promptTokenCount", Presence::Defaulted, [&](const Node& n) { u.prompt_token_count = doc.u32(n); }},
              {"candidatesTokenCount", Presence::Defaulted, [&](const Node& n) { u.candidates_token_count = doc.u32(n); }},
              {"totalTokenCount", Presence::Defaulted, [&](const Node& n) { u.total_token_count = doc.u32(n); }},
              {"thoughtsTokenCount", Presence::Defaulted, [&](const Node& n) { u.thoughts_token_count = doc.u32(n); }}});
  return u;
}

// The client shows message, else status, else a fixed text, and sends code as the failure status,
// 0 when absent.
ApiError read_error(const Document& doc, const Node& node) {
  ApiError e;
  doc.record(node, "struct ApiError",
             {{"code", Presence::Optional, [&](const Node& n) { e.code = doc.u32(n); }},
              {"message", Presence::Optional, [&](const Node& n) { e.message = doc.string(n); }},
              {"status", Presence::Optional, [&](const Node& n) { e.status = doc.string(n); }}});
  return e;
}

Candidate read_candidate(const Document& doc, const Node& node) {
  Candidate c;
  doc.record(node, "struct Candidate",
             {{"content", Presence::Optional, [&](const Node& n) { c.content = read_content(doc, n); }},
              {"finishReason", Presence::Optional, [&](const Node& n) { c.finish_reason = doc.string(n); }}});
  return c;
}

}  // namespace

// A reply with an error object still parses successfully; exchange checks r.error afterwards, and
// reports a decoding failure as Unreadable.
core::Result<GenerateResponse> parse_response(std::string_view body) {
  return core::json::decode<GenerateResponse>(body, [](const Document& doc, const Node& root) {
    GenerateResponse r;
    doc.record(root, "struct GenerateResponse",
               {{"candidates", Presence::Defaulted,
                 [&](const Node& n) { doc.sequence(n, [&](const Node& c) { r.candidates.push_back(read_candidate(doc, c)); }); }},
                {"usageMetadata", Presence::Optional, [&](const Node& n) { r.usage_metadata = read_usage(doc, n); }},
                {"error", Presence::Optional, [&](const Node& n) { r.error = read_error(doc, n); }}});
    return r;
  });
}

}  // namespace qh::gemini
