/*
 * Checks how the Gemini request and response types are written to and read from JSON text.
 * GenerateRequest::make collects a system text, contents, optional tools, a model, an output limit
 * and a temperature, and body() prints them as compact JSON with keys sorted. parse_response turns
 * a body into candidates, usage counts and an error field, or fails with a message that names the
 * problem and its line and column. Each part is tried against several variants, and
 * extract_texts_and_calls flattens parsed candidates into texts and function calls.
 */
#include <gtest/gtest.h>

#include "gemini/client.h"
#include "gemini/request.h"

namespace qh::gemini {
namespace {

using nlohmann::json;

// Keys come out in alphabetical order at every depth, so the call's args print b before path
// although they were given the other way round. The float 0.7f is widened to double before
// printing, which gives 0.699999988079071, and Gemini31Pro gets a thinking budget of 2048 next to
// its 4096 output tokens.
TEST(RequestBody, KeysSortedAtEveryDepthAndTemperatureWidened) {
  std::vector<Content> contents{Content::user({Part::make_text("hi")})};
  Content model_turn;
  model_turn.role = "model";
  model_turn.parts.push_back(Part::make_function_call("read_file", json{{"path", "a"}, {"b", 1}}));
  contents.push_back(model_turn);
  Tool decls;
  decls.function_declarations.push_back({"read_file", "Read", json{{"type", "object"}, {"properties", json::object()}}});
  Tool search;
  search.google_search = json::object();
  // The two tools keep their vector order in the body: the declarations first, then the search
  // tool as an empty googleSearch object.
  auto req = GenerateRequest::make("sys", contents, std::vector<Tool>{decls, search}, Model::Gemini31Pro, 4096, 0.7f);
  EXPECT_EQ(req.body(),
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
            R"({"parts":[{"functionCall":{"args":{"b":1,"path":"a"},"name":"read_file"}}],"role":"model"}],)"
            R"("generationConfig":{"maxOutputTokens":4096,"temperature":0.699999988079071,"thinkingConfig":{"thinkingBudget":2048}},)"
            R"("system_instruction":{"parts":[{"text":"sys"}]},)"
            R"("tools":[{"functionDeclarations":[{"description":"Read","name":"read_file","parameters":{"properties":{},"type":"object"}}]},{"googleSearch":{}}]})");
}

// Each row pairs a temperature and a model with a fragment the body must contain. Floats that are
// exact in binary print as 0.5, 1.0 and 2.0, 0.3f prints its widened digits, and NaN prints as
// null. The budget follows the model: 512 for both Flash Lite models, 1024 for the Flash ones, and
// 2048 for Gemini25Pro even at 768 output tokens.
TEST(RequestBody, TemperatureAndBudgetTable) {
  struct Case {
    float temperature;
    Model model;
    const char* expected;
  };
  const Case cases[] = {
      {0.3f, Model::Gemini25FlashLite, R"("temperature":0.30000001192092896,"thinkingConfig":{"thinkingBudget":512})"},
      {0.5f, Model::Gemini3Flash, R"("temperature":0.5,"thinkingConfig":{"thinkingBudget":1024})"},
      {1.0f, Model::Gemini25Pro, R"("temperature":1.0,"thinkingConfig":{"thinkingBudget":2048})"},
      {2.0f, Model::Gemini25Flash, R"("temperature":2.0,"thinkingConfig":{"thinkingBudget":1024})"},
      {std::numeric_limits<float>::quiet_NaN(), Model::Gemini31FlashLite, R"("temperature":null,"thinkingConfig":{"thinkingBudget":512})"},
  };
  for (const auto& c : cases) {
    auto body = GenerateRequest::make("", {}, std::nullopt, c.model, 768, c.temperature).body();
    EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    // An empty system text still travels as one empty text part; no tools key without tools.
    EXPECT_NE(body.find(R"("system_instruction":{"parts":[{"text":""}]})"), std::string::npos) << body;
    EXPECT_EQ(body.find("tools"), std::string::npos);
  }
}

// A Tool with nothing set prints as an empty object. An empty vector of tools, unlike
// std::nullopt, still puts "tools":[] in the body, so the key depends on whether the optional
// holds a vector, not on how many tools are in it.
TEST(RequestBody, ToolForms) {
  Tool empty;
  EXPECT_EQ(empty.to_json().dump(), "{}");
  Tool search;
  search.google_search = json::object();
  EXPECT_EQ(search.to_json().dump(), R"({"googleSearch":{}})");
  auto body = GenerateRequest::make("s", {}, std::vector<Tool>{}, Model::Gemini31Pro, 1, 1.0f).body();
  EXPECT_NE(body.find(R"("tools":[])"), std::string::npos);
}

// The result is true on success and offers error() otherwise. An empty object is a valid response
// with no candidates, no usage and no error; counts missing from usageMetadata read as 0, and a
// null error reads like a missing one.
TEST(ResponseReading, AcceptedShapes) {
  auto r = parse_response("{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_FALSE(r->usage_metadata);
  EXPECT_FALSE(r->error);

  r = parse_response(R"({"usageMetadata": {"promptTokenCount": 12}, "error": null})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->usage_metadata);
  EXPECT_EQ(r->usage_metadata->prompt_token_count, 12u);
  EXPECT_EQ(r->usage_metadata->candidates_token_count, 0u);
  EXPECT_EQ(r->usage_metadata->total_token_count, 0u);
  EXPECT_EQ(r->usage_metadata->thoughts_token_count, 0u);

  // One bad part fails the whole response: only the last part of the first candidate, whose text
  // is a number, separates this body from the accepted one below.
  r = parse_response(R"({"candidates": [{"content": {"role": "model", "parts": [
      {"text": ""},
      {"text": "x", "thought": true},
      {"functionCall": {"name": "read_file", "args": null}, "extra": 1},
      {"functionResponse": ["n", {"a": 1}]},
      {"inlineData": {"mimeType": "image/png", "data": "AA=="}},
      {"thought": false, "text": 7, "text2": 1} ]}, "finishReason": "STOP", "safetyRatings": []},
      {"content": null}, {}], "modelVersion": "x"})");
  ASSERT_FALSE(r) << "a thought part whose text is a number matches no variant";

  // Accepted here: an empty text is still a part, a function call may have null args and unknown
  // keys, a function response may use the two-item array form, and a candidate's content may be
  // null or absent.
  r = parse_response(R"({"candidates": [{"content": {"role": "model", "parts": [
      {"text": ""},
      {"text": "x", "thought": true},
      {"functionCall": {"name": "read_file", "args": null}, "extra": 1},
      {"functionResponse": ["n", {"a": 1}]},
      {"inlineData": {"mimeType": "image/png", "data": "AA=="}} ]}, "finishReason": "STOP", "safetyRatings": []},
      {"content": null}, {}], "modelVersion": "x"})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->candidates.size(), 3u);
  const auto& parts = r->candidates[0].content->parts;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].kind, Part::Kind::Text);
  EXPECT_EQ(parts[1].kind, Part::Kind::Text);  // text wins over thought
  EXPECT_EQ(parts[1].text, "x");
  EXPECT_EQ(parts[2].kind, Part::Kind::FunctionCall);
  EXPECT_TRUE(parts[2].function_call.args.is_null());
  // Written back, the unknown "extra" key is gone, the null args remain and the keys are sorted.
  EXPECT_EQ(parts[2].to_json().dump(), R"({"functionCall":{"args":null,"name":"read_file"}})");
  EXPECT_EQ(parts[3].kind, Part::Kind::FunctionResponse);
  EXPECT_EQ(parts[4].kind, Part::Kind::InlineData);
  EXPECT_EQ(parts[4].to_json().dump(), R"({"inlineData":{"data":"AA==","mimeType":"image/png"}})");
  EXPECT_EQ(r->candidates[0].finish_reason, "STOP");
  EXPECT_FALSE(r->candidates[1].content);
}

// A thoughtSignature next to a part's main key survives the read and is printed again beside that
// key; the unknown "other" key is dropped.
TEST(ResponseReading, ThoughtSignatureKeptAndWrittenBack) {
  auto r = parse_response(R"({"candidates":[{"content":{"role":"model","parts":[
      {"functionCall":{"name":"git_status","args":{}},"thoughtSignature":"c2ln"},
      {"text":"a","thoughtSignature":"dA==","other":1}]}}]})");
  ASSERT_TRUE(r) << r.error();
  const auto& c = *r->candidates[0].content;
  EXPECT_EQ(c.to_json().dump(),
            R"({"parts":[{"functionCall":{"args":{},"name":"git_status"},"thoughtSignature":"c2ln"},)"
            R"({"text":"a","thoughtSignature":"dA=="}],"role":"model"})");
}

// Each row is a failing body and text its error must contain: null where a list or a number is
// required, a missing parts list, parts that fit no variant, a negative or fractional count, a
// repeated key, text after the object, and content that is not an object.
TEST(ResponseReading, FailuresNameTheProblem) {
  struct Case {
    const char* body;
    const char* contains;
  };
  const Case cases[] = {
      {R"({"candidates": null})", "invalid type: null"},
      {R"({"candidates": [{"content": {"role": "model"}}]})", "missing field `parts`"},
      {R"({"candidates": [{"content": {"parts": null}}]})", "invalid type: null"},
      {R"({"candidates": [{"content": {"parts": [{"text": 5}]}}]})", "data did not match any variant of untagged enum Part"},
      {R"({"candidates": [{"content": {"parts": [{"functionCall": {"name": "read_file"}}]}}]})",
       "data did not match any variant of untagged enum Part"},
      {R"({"candidates": [{"content": {"parts": [{"thought": true}]}}]})", "data did not match any variant of untagged enum Part"},
      {R"({"candidates": [{"content": {"parts": [["text"]]}}]})", "data did not match any variant of untagged enum Part"},
      {R"({"candidates": [{"content": {"parts": ["text"]}}]})", "data did not match any variant of untagged enum Part"},
      {R"({"usageMetadata": {"totalTokenCount": -1}})", "totalTokenCount"},
      {R"({"usageMetadata": {"totalTokenCount": 1.5}})", "floating point"},
      {R"({"usageMetadata": {"totalTokenCount": null}})", "invalid type: null"},
      {R"({"candidates": [], "candidates": []})", "duplicate field `candidates`"},
      {R"({} x)", "trailing characters"},
      {R"({"candidates": [{"content": 3}]})", "struct Content"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.body);
    ASSERT_FALSE(r) << c.body;
    // The totalTokenCount row is checked by the value it rejects, integer `-1`, and not by the
    // text in its row.
    if (std::string(c.contains) == "totalTokenCount") {
      EXPECT_NE(r.error().find("integer `-1`"), std::string::npos) << r.error();
    } else {
      EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.body << " -> " << r.error();
    }
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// Only known keys are printed, so the extra key that was read with the part does not come back.
TEST(ResponseReading, UnknownPartKeysDroppedOnWrite) {
  auto r = parse_response(R"({"candidates":[{"content":{"parts":[{"text":"a","extra":1}]}}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->candidates[0].content->to_json().dump(), R"({"parts":[{"text":"a"}]})");
}

// Each variant with one of its keys missing (or repeated, or of the wrong type): the part falls
// through to a later variant or fails the response at the part's end. A part is the second line of
// its document, so positions show the line too.
TEST(ResponseReading, PartVariantsMissingAKey) {
  struct Case {
    const char* part;
    std::string result;  // "Kind json" of the part read, or the response's error
  };
  // The column is the part's last character: {"functionCall": {"name": "f"}} is 31 characters long
  // and fails at column 31, and {} fails at column 2.
  auto no_variant = [](int column) {
    return "data did not match any variant of untagged enum Part at line 2 column " + std::to_string(column);
  };
  // The first rows break one variant each, with a missing key, a null, a repeated key, a wrong
  // type or an array that does not have two items. The last six hold keys of several variants, and
  // the part reads as the one whose keys are complete, such as FunctionCall from ["f", null] when
  // the functionResponse next to it has no response and the text is a number.
  const Case cases[] = {
      {R"({"functionCall": {"name": "f"}})", no_variant(31)},
      {R"({"functionCall": {"args": {}}})", no_variant(30)},
      {R"({"functionCall": ["f"]})", no_variant(23)},
      {R"({"functionCall": []})", no_variant(20)},
      {R"({"functionCall": ["f", 1, 2]})", no_variant(29)},
      {R"({"functionCall": {"name": null, "args": 1}})", no_variant(43)},
      {R"({"functionCall": {"name": "f", "name": "g", "args": 1}})", no_variant(55)},
      {R"({"functionCall": {"name": "f", "args": 1}, "functionCall": {"name": "f", "args": 1}})", no_variant(84)},
      {R"({"functionCall": "f"})", no_variant(21)},
      {R"({"functionResponse": {"name": "f"}})", no_variant(35)},
      {R"({"functionResponse": {"response": {}}})", no_variant(38)},
      {R"({"functionResponse": [{}, "f"]})", no_variant(31)},
      {R"({"inlineData": {"mimeType": "image/png"}})", no_variant(41)},
      {R"({"inlineData": {"data": "AA=="}})", no_variant(32)},
      {R"({"inlineData": {"mimeType": 1, "data": "AA=="}})", no_variant(47)},
      {R"({"thought": true})", no_variant(17)},
      {R"({"text": null, "thought": true})", no_variant(31)},
      {R"({"text": "a", "text": "b", "thought": true})", no_variant(43)},
      {R"({})", no_variant(2)},
      {R"({"text": "t", "functionCall": {"name": "f"}})",
       R"(Text {"text":"t"})"},
      {R"({"functionCall": {"name": "f"}, "functionResponse": {"name": "r", "response": null}})",
       R"(FunctionResponse {"functionResponse":{"name":"r","response":null}})"},
      {R"({"functionCall": {"args": 1}, "inlineData": ["image/png", "AA=="]})",
       R"(InlineData {"inlineData":{"data":"AA==","mimeType":"image/png"}})"},
      {R"({"functionResponse": {"name": "r"}, "functionCall": ["f", null], "text": 1})",
       R"(FunctionCall {"functionCall":{"args":null,"name":"f"}})"},
      {R"({"inlineData": {"data": "x"}, "thought": false, "text": "y"})",
       R"(Text {"text":"y"})"},
      {R"({"functionCall": {"name": "f", "args": 1, "extra": 2}, "thoughtSignature": "s"})",
       R"(FunctionCall {"functionCall":{"args":1,"name":"f"},"thoughtSignature":"s"})"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(std::string(R"({"candidates": [{"content": {"parts": [)") + "\n" + c.part + "\n]}}]}");
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      const Part& p = r->candidates.at(0).content->parts.at(0);
      // Names are looked up by the enum's numeric value, so this table has to keep the order of
      // Part::Kind's values.
      static const char* const kinds[] = {"Text", "FunctionCall", "FunctionResponse", "InlineData", "Thought"};
      got = kinds[static_cast<int>(p.kind)] + (" " + p.to_json().dump());
    }
    EXPECT_EQ(got, c.result) << c.part;
  }
}

// Texts and calls are collected across all candidates in order. A candidate without content adds
// nothing, a function response adds neither a text nor a call, and an empty text is kept.
TEST(ExtractTextsAndCalls, WalksEveryCandidateInOrder) {
  auto r = parse_response(R"({"candidates":[
      {"content":{"parts":[{"text":"one"},{"functionCall":{"name":"a","args":{"x":1}}}]}},
      {"finishReason":"STOP"},
      {"content":{"parts":[{"functionResponse":{"name":"r","response":{}}},{"text":"two"},{"text":""}]}}]})");
  ASSERT_TRUE(r) << r.error();
  auto [texts, calls] = extract_texts_and_calls(r->candidates);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", ""}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(calls[0].args, (json{{"x", 1}}));
}

}  // namespace
}  // namespace qh::gemini
