/*
 * Tests the JSON-RPC message types. JsonRpcRequest::make builds a request, and to_json turns it
 * into wire text with a fixed key order. JsonRpcResponse::parse reads one line into the jsonrpc,
 * id, result and error fields, or refuses the line. Both calls return a result that is checked
 * with ok(), read with value() or ->, and explained by error() on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/jsonrpc.h"

namespace qh::mcp {
namespace {

using nlohmann::json;

// The top-level keys always come out as jsonrpc, id, method, params in that order. Keys inside
// params come out sorted, whatever order they were built in: capabilities, clientInfo,
// protocolVersion, and a before b.
TEST(JsonRpcRequest, WireTextKeepsTheFixedKeyOrder) {
  json init = {{"protocolVersion", "2024-11-05"},
               {"clientInfo", {{"version", "0.12.4"}, {"name", "quillharbour"}}},
               {"capabilities", json::object()}};
  EXPECT_EQ(JsonRpcRequest::make(1, "initialize", init).to_json().value(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"quillharbour","version":"0.12.4"},"protocolVersion":"2024-11-05"}})");
  // A std::nullopt id and std::nullopt params leave both keys out of the text, which gives a
  // notification with only jsonrpc and method.
  EXPECT_EQ(JsonRpcRequest::make(std::nullopt, "notifications/initialized", std::nullopt).to_json().value(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(JsonRpcRequest::make(3, "tools/list", std::nullopt).to_json().value(),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(JsonRpcRequest::make(18446744073709551615u, "tools/call",
                                 json{{"name", "t\"x"}, {"arguments", {{"b", 1}, {"a", "é"}}}})
                .to_json()
                .value(),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"tools/call",)"
            R"("params":{"arguments":{"a":"é","b":1},"name":"t\"x"}})");
}

// A params string the writer cannot encode makes to_json return a failed result instead of
// throwing.
TEST(JsonRpcRequest, InvalidTextIsASerializeFailureNotACrash) {
  auto r = JsonRpcRequest::make(4, "tools/call", json{{"name", std::string("\xff")}}).to_json();
  EXPECT_FALSE(r.ok());
}

TEST(JsonRpcResponse, ReadsTheFourFields) {
  // Parsing does not check the jsonrpc value, so "1.0" is kept. Unknown keys such as method and
  // error's extra are ignored, and error.data is kept as given.
  auto r = JsonRpcResponse::parse(
      R"({"id": 7, "method": "ignored", "result": {"k": [1]}, "jsonrpc": "1.0",
          "error": {"code": -32601, "message": "no such method", "data": {"x": 1}, "extra": 2}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->jsonrpc, "1.0");
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->result, (json{{"k", {1}}}));
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, -32601);
  EXPECT_EQ(r->error->message, "no such method");
  EXPECT_EQ(r->error->data, (json{{"x", 1}}));

  // Explicit nulls for id, result and error read the same as absent fields.
  auto bare = JsonRpcResponse::parse(R"({"jsonrpc": "2.0", "id": null, "result": null, "error": null})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->id);
  EXPECT_FALSE(bare->result);
  EXPECT_FALSE(bare->error);

  // The array form is positional: jsonrpc, id, result, error. The error is itself [code, message,
  // data], and a null data reads as absent.
  auto array = JsonRpcResponse::parse(R"(["2.0", 3, {"tools": []}, [-1, "m", null]])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->id, 3u);
  EXPECT_EQ(array->error->code, -1);
  EXPECT_FALSE(array->error->data);

  // These are the range ends: an id at the largest 64-bit unsigned value and a code at INT64_MIN.
  auto big = JsonRpcResponse::parse(R"({"jsonrpc":"2.0","id":18446744073709551615,"error":{"code":-9223372036854775808,"message":""}})");
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->id, 18446744073709551615u);
  EXPECT_EQ(big->error->code, INT64_MIN);
}

// Parsing must refuse each of these. Ids must be non-negative integers within 64 bits, and -0
// counts as a float. Duplicate keys are refused at any depth. An error needs an integer code and a
// message. The array form needs exactly four elements. Nothing may follow the single value.
TEST(JsonRpcResponse, RefusesLinesThatAreNotResponses) {
  const std::vector<std::string> cases = {
      "Server started",
      R"({"id": 1, "result": {}})",                            // no jsonrpc
      R"({"jsonrpc": 2, "id": 1})",                            // jsonrpc not a string
      R"({"jsonrpc": "2.0", "id": "1", "result": {}})",        // string id
      R"({"jsonrpc": "2.0", "id": -1, "result": {}})",
      R"({"jsonrpc": "2.0", "id": 1.5, "result": {}})",
      R"({"jsonrpc": "2.0", "id": 18446744073709551616})",
      R"({"jsonrpc": "2.0", "id": 1, "id": 1})",               // duplicate at the top
      R"({"jsonrpc": "2.0", "error": {"code": 1, "code": 2, "message": "m"}})",
      R"({"jsonrpc": "2.0", "error": {"code": 1}})",           // no message
      R"({"jsonrpc": "2.0", "error": {"code": 1.5, "message": "m"}})",
      R"({"jsonrpc": "2.0", "error": {"code": 9223372036854775808, "message": "m"}})",
      R"({"jsonrpc": "2.0", "error": {"code": -0, "message": "m"}})",        // a float, as for ids
      R"({"jsonrpc": "2.0", "id": -0, "result": {}})",
      R"(["2.0", 1, null, null, null])",                      // one element too many
      R"(["2.0", 1, null])",                                  // one too few
      R"({"jsonrpc": "2.0", "error": "bad"})",
      R"({"jsonrpc": "2.0"} {"jsonrpc": "2.0"})",              // two values
      R"(["2.0", 1, null, null, null] x)",
      "[]",
      "null",
  };
  // The offending line is streamed into the failure message, so each case can be identified.
  for (const auto& line : cases) EXPECT_FALSE(JsonRpcResponse::parse(line).ok()) << line;
}

}  // namespace
}  // namespace qh::mcp
