// The client against a scripted server that misbehaves on purpose.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/mcp_test_support.h"
#include "mcp/client.h"
#include "support/temp_dir.h"

namespace qh::mcp {
namespace {

using nlohmann::json;
using test::scripted_server;

// One byte over the client's line cap, used to reach the oversized-line failure.
const std::size_t kOversized = MAX_LINE_BYTES + 1;

// A script action that sends a JSON-RPC notification: a method and no id.
json notification(const std::string& method) { return {{"send", {{"jsonrpc", "2.0"}, {"method", method}}}}; }

// Every test must end with its servers reaped and their collector threads gone.
class McpScripted : public ::testing::Test {
 protected:
  // Read before any client starts, so TearDown can see whether the threads each client started
  // have ended.
  void SetUp() override { threads_ = test::thread_count(); }
  void TearDown() override {
    EXPECT_TRUE(test::child_pids().empty());
    EXPECT_EQ(test::thread_count(), threads_);
  }
  // Servers get the name "s" unless a test needs its name in the failure texts; a failed start
  // gives nullptr.
  McpClientPtr start(const json& script, const std::string& name = "s") {
    auto c = McpClient::start(scripted_server(name, script));
    EXPECT_TRUE(c.ok()) << c.error();
    return c ? std::move(c).value() : nullptr;
  }
  std::size_t threads_ = 0;
};

TEST_F(McpScripted, HandshakeAndCallsWriteTheExactLinesAndIds) {
  test::TempDir dir;
  auto record = dir.path() / "received";
  // "record" makes the scripted server write every line it receives to that file; the tools/list
  // answer lists one tool.
  auto client = start({{"record", record.string()},
                       {"tools/list", {{{"result", {{"tools", {{{"name", "echo"}}}}}}}}}});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->name(), "s");
  EXPECT_EQ(client->next_id(), 3u);
  ASSERT_EQ(client->tools().size(), 1u);

  // The arguments come back as b then a reordered to a then b, because the JSON objects are
  // written with their keys in sorted order.
  EXPECT_EQ(client->call_tool("echo", {{"b", 1}, {"a", "x"}}),
            (json{{"content", {{{"type", "text"}, {"text", R"({"arguments":{"a":"x","b":1},"name":"echo"})"}}}}}));
  EXPECT_EQ(client->next_id(), 4u);
  // An empty tool name and a non-object argument are sent as given; the record below shows both.
  client->call_tool("", "just text");
  EXPECT_EQ(client->next_id(), 5u);
  // Dropping the client ends the server, so the record file is complete when it is read.
  client.reset();

  // The exact bytes: id 2 is never sent, the notification has no id, and params keys are sorted.
  EXPECT_EQ(test::read_file(record),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"quillharbour","version":"0.12.4"},"protocolVersion":"2024-11-05"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
            "\n"
            R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"echo"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":"just text","name":""}})"
            "\n");
}

TEST_F(McpScripted, OnlyTheAnswerWithTheRequestsIdEndsTheWait) {
  // Before the real initialize answer come non-JSON text, a blank line, a notification, an answer
  // whose id is the string "1" rather than the number 1, and an error answer for id 99; none of
  // them may end the wait.
  auto client = start({
      {"initialize",
       {{{"raw", "Starting server..."}},
        {{"raw", "   listening on stdio  "}},
        {{"raw", ""}},
        notification("notifications/message"),
        {{"send", {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", json::object()}}}},   // string id
        {{"send", {{"jsonrpc", "2.0"}, {"id", 99}, {"error", {{"code", 1}, {"message", "x"}}}}}},
        {{"result", json::object()}}}},
      {"tools/list",
       {notification("notifications/tools/list_changed"),
        {{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"method", "roots/list"}}}},  // a request of the server
        {{"send", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", json::array()}}}}}},  // a late answer
        {{"result", {{"tools", {{{"name", "real"}}}}}}}}},
      {"tools/call",
       {notification("notifications/progress"), {{"raw", "log before the answer"}}, {{"result", "done"}}}},
  });
  ASSERT_TRUE(client);
  ASSERT_EQ(client->tools().size(), 1u);
  // Only the tool from the answer with the tools/list id counts.
  EXPECT_EQ(client->tools()[0].name, "real");
  EXPECT_EQ(client->call_tool("real", json::object()), "done");
}

TEST_F(McpScripted, AtMostAThousandLinesAreReadPerRequest) {
  // 999 log lines before the answer stay under the limit of 1000.
  auto answered = start({{"initialize", {{{"lines", 999}, {"text", "log"}}, {{"result", json::object()}}}}});
  EXPECT_TRUE(answered);
  answered.reset();

  // Blank lines and answers to other ids count like any other line.
  auto r = McpClient::start(scripted_server(
      "s", {{"initialize",
             {{{"lines", 500}, {"text", ""}},
              {{"lines", 500}, {"text", R"({"jsonrpc":"2.0","id":2,"result":{}})"}},
              {{"result", json::object()}}}}}));
  // 500 blank lines plus 500 answers to id 2 make 1000 lines before the answer, so the limit is
  // reached.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "MCP server sent too many non-response lines (limit: 1000)");
}

TEST_F(McpScripted, StartUpFailuresGiveTheirTexts) {
  struct Case {
    json script;
    std::string error;
  };
  const std::string marker(STDERR_TRUNCATED_MARKER);
  // Stderr is shown with trailing whitespace trimmed, and shown even when it ends up empty; the
  // parenthesis is left out only when the server wrote nothing. A 40000-byte blob is cut with the
  // marker in front, and "short\r\n" then "end" reads "short\nend". A line with bytes that are not
  // UTF-8 is a read error. An error answer gives only its message, whatever its code or data.
  const Case cases[] = {
      {{{"initialize", {{{"stderr", "usage: prog [options]\n"}}, {{"exit", 2}}}}},
       "MCP server closed connection (stderr: usage: prog [options])"},
      {{{"initialize", {{{"exit", 0}}}}}, "MCP server closed connection"},
      {{{"initialize", {{{"stderr", " \n\n  \n"}}, {{"exit", 1}}}}}, "MCP server closed connection (stderr: )"},
      {{{"initialize", {{{"stderr_blob", 40000}}, {{"stderr", "short\r\n"}}, {{"stderr", "end"}}, {{"exit", 1}}}}},
       "MCP server closed connection (stderr: " + marker + "short\nend)"},
      {{{"tools/list", {{{"stderr", "crashed\n"}}, {{"exit", 1}}}}}, "MCP server closed connection (stderr: crashed)"},
      {{{"initialize", {{{"raw_hex", "7b22ff220a"}}}}}, "Read error: stream did not contain valid UTF-8"},
      {{{"initialize", {{{"blob", kOversized}}, {{"result", json::object()}}}}}, "MCP server sent an oversized line"},
      {{{"initialize", {{{"error", {{"code", -32600}, {"message", "bad init"}}}}}}}, "MCP init error: bad init"},
      {{{"tools/list", {{{"error", {{"code", 1}, {"message", "nope"}, {"data", nullptr}}}}}}},
       "MCP list tools error: nope"},
  };
  // Each case starts a fresh server, and TearDown then checks that every one of them was reaped.
  for (const auto& c : cases) {
    auto r = McpClient::start(scripted_server("s", c.script));
    ASSERT_FALSE(r.ok()) << c.script.dump();
    EXPECT_EQ(r.error(), c.error) << c.script.dump();
  }
}

TEST_F(McpScripted, AProgramThatCannotBeStartedNamesTheServerAndStartsNoThread) {
  // Both a missing absolute path and a name not found on PATH give the same ENOENT text with the
  // server's name.
  for (const std::string command : {"/nonexistent/qh-server", "qh-no-such-server-on-path"}) {
    auto r = McpClient::start({"ghost", command, {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to start MCP server 'ghost': No such file or directory (os error 2)");
    // Checked after each failed start: spawning failed before any reader thread was made.
    EXPECT_EQ(test::thread_count(), threads_);
  }
}

TEST_F(McpScripted, EnvironmentIsAddedAndItsPathFindsTheProgram) {
  test::TempDir dir;
  // A wrapper script in the temp dir runs the scripted server, so it can be found by bare name
  // only through the entry's PATH.
  dir.write_executable("qh-scripted-mcp", std::string("#!/bin/sh\nexec '") + QH_PYTHON_INTERPRETER + "' '" +
                                               QH_TEST_SOURCE_DIR "/integration/scripted_mcp_server.py' \"$@\"\n");
  McpServerConfig entry{"env",
                        "qh-scripted-mcp",
                        {json{{"tools/call", {{{"getenv", "QH_PROBE"}}}}}.dump()},
                        {{"PATH", dir.str() + ":" + std::getenv("PATH")}, {"QH_PROBE", "ünïcode value"}}};
  auto r = McpClient::start(entry);
  ASSERT_TRUE(r.ok()) << r.error();
  // The "getenv" action answers the call with the variable's value as seen by the server.
  EXPECT_EQ((*r)->call_tool("x", json::object()), (json{{"value", "ünïcode value"}}));
}

// None of these lists fails the start. When "tools" is not an array, is missing, the result is
// itself an array, or there is no result at all, the server has no tools.
TEST_F(McpScripted, ToolListsOfAnyShapeStartTheServer) {
  struct Case {
    json actions;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{{{"result", {{"tools", "a string"}}}}}, {}},
      {{{{"result", json::object()}}}, {}},
      {{{{"result", json::array({{{"name", "in an array"}}})}}}, {}},
      {{{{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}}}}}, {}},
      {{{{"raw", R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"a","description":null,"inputSchema":null,"x":1},)"
                 R"({"description":"no name"},{"name":"b","name":"c"},{"name":5},["arr","desc",{"type":"object"}],)"
                 R"({"name":"d","description":"","inputSchema":"str"}],"nextCursor":"page2"}})"}}},
       {"a", "arr", "d"}},
  };
  for (const auto& c : cases) {
    auto client = start({{"tools/list", c.actions}});
    ASSERT_TRUE(client);
    std::vector<std::string> names;
    for (const auto& t : client->tools()) names.push_back(t.name);
    EXPECT_EQ(names, c.names) << c.actions.dump();
    // Only the last case has three names.
    if (names.size() == 3) {
      const auto& tools = client->tools();
      // A null description or schema is treated as absent, not kept as JSON null.
      EXPECT_FALSE(tools[0].description);
      EXPECT_FALSE(tools[0].input_schema);
      EXPECT_EQ(tools[1].description, "desc");
      EXPECT_EQ(tools[1].input_schema, (json{{"type", "object"}}));
      EXPECT_EQ(tools[2].description, "");
      // A schema that is not an object is kept as listed.
      EXPECT_EQ(tools[2].input_schema, "str");
    }
  }
}

TEST_F(McpScripted, ToolCallOutcomesBecomeResults) {
  // A failed call is not an error result: it is this object, with the client's name as "server".
  auto failure = [](const std::string& inner) {
    return json{{"error", "MCP tool failed: " + inner}, {"server", "srv"}, {"source", "mcp"}};
  };
  const json is_error = {{"content", {{{"type", "text"}, {"text", "oops"}}}}, {"isError", true}};
  // "tools/call#N" scripts the Nth call; #7 is not scripted, so the seventh call gets the default
  // echo answer.
  auto client = start({
                          {"tools/call#1", {{{"error", {{"code", -1}, {"message", "bad"}}}}}},
                          {"tools/call#2", {{{"send", {{"jsonrpc", "2.0"}, {"id", "$id"}, {"error", nullptr}}}}}},
                          {"tools/call#3",
                           {{{"send",
                              {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", 1}, {"error", {{"code", 2}, {"message", "both"}}}}}}}},
                          {"tools/call#4", {{{"result", is_error}}}},
                          {"tools/call#5", {{{"result", 42}}}},
                          {"tools/call#6", {{{"blob", kOversized}}, {{"result", "late"}}}},
                          {"tools/call#8", {{{"exit", 3}}}},
                      },
                      "srv");
  ASSERT_TRUE(client);
  // An error object gives its message inside "MCP tool call error:".
  EXPECT_EQ(client->call_tool("t", json::object()), failure("MCP tool call error: bad"));
  // "error" is null and there is no result, so the answer counts as carrying nothing.
  EXPECT_EQ(client->call_tool("t", json::object()), failure("No result from MCP tool call"));
  // With both result and error present, the error wins.
  EXPECT_EQ(client->call_tool("t", json::object()), failure("MCP tool call error: both"));
  EXPECT_EQ(client->call_tool("t", json::object()), is_error);
  // A result that is not an object is returned as it is.
  EXPECT_EQ(client->call_tool("t", json::object()), 42);
  // The oversized line fails the sixth call, and its "late" answer is still in the pipe.
  EXPECT_EQ(client->call_tool("t", json::object()), failure("MCP server sent an oversized line"));
  // The late answer to the failed call is skipped: the next call gets its own.
  EXPECT_EQ(client->call_tool("t", {{"n", 7}}),
            (json{{"content", {{{"type", "text"}, {"text", R"({"arguments":{"n":7},"name":"t"})"}}}}}));
  // The eighth call makes the server exit, so the read ends with the connection closed.
  EXPECT_EQ(client->call_tool("t", json::object()), failure("MCP server closed connection"));
  // The exiting server lets go of its standard input only just after its output; once it is a
  // zombie, writing to it must fail.
  ASSERT_TRUE(test::wait_until_zombie(client->pid()));
  // The server's standard input is closed, so the write fails with EPIPE and the call returns it
  // as a failure.
  EXPECT_EQ(client->call_tool("t", json::object()), failure("Write error: Broken pipe (os error 32)"));
  EXPECT_EQ(client->next_id(), 12u);  // every call took an id, failed ones too
  pid_t pid = client->pid();
  client.reset();
  EXPECT_TRUE(test::process_gone(pid));
}

TEST_F(McpScripted, RequestsAreBoundedInTime) {
  {
    // Time-outs are given in the order initialize, tools/list, tools/call; each scope puts back
    // the previous ones when it ends.
    test::ScopedTimeouts short_init({std::chrono::milliseconds(300), std::chrono::seconds(60), std::chrono::seconds(60)});
    auto r = McpClient::start(scripted_server("s", {{"initialize", {{{"hang", true}}}}}));
    ASSERT_FALSE(r.ok());
    // The time-out in the text is in seconds: 300 ms reads "0.3s" and 250 ms reads "0.25s".
    EXPECT_EQ(r.error(), "MCP request timed out after 0.3s");
  }
  {
    test::ScopedTimeouts short_list({std::chrono::seconds(60), std::chrono::milliseconds(250), std::chrono::seconds(60)});
    auto r = McpClient::start(scripted_server("s", {{"tools/list", {{{"hang", true}}}}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "MCP request timed out after 0.25s");
  }
  test::ScopedTimeouts short_call({std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::milliseconds(200)});
  auto client = start({{"tools/call", {{{"hang", true}}}}}, "slow");
  ASSERT_TRUE(client);
  // A time-out in a call is not a start failure: it becomes the usual failure object with the
  // server's name.
  EXPECT_EQ(client->call_tool("t", json::object()),
            (json{{"error", "MCP tool failed: MCP request timed out after 0.2s"}, {"server", "slow"}, {"source", "mcp"}}));
}

TEST_F(McpScripted, DroppingStopsTheServerEvenWhenAGrandchildHoldsItsOutput) {
  test::TempDir dir;
  auto pid_file = dir.path() / "holder";
  // "fork_holder" forks a process that keeps the server's output open and writes its pid to the
  // file.
  auto client = start({{"initialize", {{{"fork_holder", pid_file.string()}}, {{"result", json::object()}}}}});
  ASSERT_TRUE(client);
  pid_t pid = client->pid();
  pid_t holder = std::stoi(test::read_file(pid_file));
  client.reset();  // must not wait for the holder to close the error output
  EXPECT_TRUE(test::process_gone(pid));
  ::kill(holder, SIGKILL);
}

TEST_F(McpScripted, TheServersOwnRequestsAndNotificationsDoNotUseUpTheLineLimit) {
  std::string progress = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})";
  std::string ask = R"({"jsonrpc":"2.0","id":"q1","method":"roots/list"})";
  // 1200 notifications and 300 server requests together pass 1000 lines, but only the 999 log
  // lines count, so the answer is reached.
  auto client = start({{"tools/call",
                        {{{"lines", 1200}, {"text", progress}},
                         {{"lines", 300}, {"text", ask}},
                         {{"lines", 999}, {"text", "log"}},
                         {{"result", "done"}}}}});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->call_tool("t", json::object()), "done");
}

TEST_F(McpScripted, AWriteCutOffByItsTimeOutLeavesTheServerUnusable) {
  test::ScopedTimeouts short_call({std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::milliseconds(300)});
  test::TempDir dir;
  auto record = dir.path() / "received";
  // The server reads the first call, then reads nothing more: the second call's line fills the
  // pipe and its write times out part-way.
  auto client = start({{"record", record.string()}, {"tools/call", {{{"stall", true}}}}}, "stuck");
  ASSERT_TRUE(client);
  json timed_out{{"error", "MCP tool failed: MCP request timed out after 0.3s"}, {"server", "stuck"}, {"source", "mcp"}};
  EXPECT_EQ(client->call_tool("t", json::object()), timed_out);  // written whole, no answer
  // A 4 MiB argument (4 << 20 = 4194304 bytes) cannot fit in the pipe, so this write is cut off by
  // the call time-out.
  EXPECT_EQ(client->call_tool("t", {{"blob", std::string(4 << 20, 'x')}}), timed_out);
  // After a partial line the stream is out of step, so the third call is refused with
  // OUT_OF_STEP_TEXT.
  EXPECT_EQ(client->call_tool("t", json::object()),
            (json{{"error", "MCP tool failed: " + std::string(OUT_OF_STEP_TEXT)}, {"server", "stuck"}, {"source", "mcp"}}));
  // Three calls after id 3 end at 6: the refused one took an id too.
  EXPECT_EQ(client->next_id(), 6u);
}

TEST_F(McpScripted, AProgramFoundThroughTheServersPathKeepsItsNameAndNeedsExecutePermission) {
  test::TempDir dir;
  // The interpreter under another name: it reports the argv[0] it was given.
  std::filesystem::create_symlink(QH_PYTHON_INTERPRETER, dir.path() / "qh-py");
  McpServerConfig entry{"named",
                        "qh-py",
                        {QH_TEST_SOURCE_DIR "/integration/scripted_mcp_server.py",
                         json{{"tools/call", {{{"argv0", true}}}}}.dump()},
                        {{"PATH", dir.str() + ":" + std::getenv("PATH")}}};
  {
    auto r = McpClient::start(entry);
    ASSERT_TRUE(r.ok()) << r.error();
    // The program is found through the entry's PATH and gets "qh-py" as argv[0], not the target of
    // the symlink.
    EXPECT_EQ((*r)->call_tool("x", json::object()), (json{{"value", "qh-py"}}));
  }
  auto plain = dir.write("qh-not-executable", "#!/bin/sh\nexit 0\n");
  // Only read and write for the owner, so the file is found on PATH but cannot be run.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  McpServerConfig denied{"denied", "qh-not-executable", {}, {{"PATH", dir.str()}}};
  auto r = McpClient::start(denied);
  ASSERT_FALSE(r.ok());
  // A file that is found but not executable gives EACCES, not the ENOENT of a missing program.
  EXPECT_EQ(r.error(), "Failed to start MCP server 'denied': Permission denied (os error 13)");
}

}  // namespace
}  // namespace qh::mcp
