// Tool calls inside whole turns: the safety gate, undo snapshots and "/_undo" on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/tool_calls.h"
#include "agent/turn.h"
#include "agent/worker.h"
#include "support/agent_harness.h"
#include "support/agent_scenario.h"
#include "support/temp_dir.h"
#include "tools/registry.h"

namespace qh::agent {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Runs the same turn twice, once with the safety gate on and once with it off. Each pass builds
// its own temp dir, working directory, scripted service and agent, so the two passes share no
// state. The one model message holds a shell command that deletes a folder and a write under
// /proc/.
TEST(AgentToolCallScenario, SafetyGateOnAndOff) {
  // Every call the gate refuses gets this exact object as its result, and the test compares the
  // whole result object against it.
  const json refusal = {{"error", "This operation was blocked by safety checks. The action could be destructive."}};
  const json rm = {{"command", "rm -rf build"}};
  // With the gate off, this write still reaches write_file, whose own path guard refuses it. Its
  // result is then an error, but not the gate's refusal.
  const json protected_write = {{"path", "/proc/qh-agent-test"}, {"content", "x"}};
  for (bool safety : {true, false}) {
    SCOPED_TRACE(safety ? "safety on" : "safety off");
    test::TempDir dir;
    // The file gives "rm -rf build" something to delete. Whether it survives shows whether the
    // command really ran.
    dir.write("build/out.o", "object");
    test::ScopedCwd cwd(dir.path());
    test::ScriptedGemini gemini;
    config::Config config = test::test_config();
    config.safety_enabled = safety;
    test::TestAgent agent(config);
    // Both calls come in one model message, so both results go back in one round before "Done." is
    // requested.
    gemini.reply(test::reply_of({test::call_part("run_command", rm), test::call_part("write_file", protected_write)}));
    gemini.reply(test::text_reply("Done."));
    // Only with the gate off does the turn change files and send a third request. The approval
    // reply is queued only in that case, so the script holds exactly as many replies as there are
    // requests.
    if (!safety) gemini.reply(test::text_reply("APPROVED: ok"));

    ASSERT_TRUE(run_agent_turn(agent.state, "clean up", agent.tx).ok());
    std::vector<AgentEvent::ToolResult> results;
    for (const auto& e : agent.events())
      if (auto* r = e.get_if<AgentEvent::ToolResult>()) results.push_back(*r);
    ASSERT_EQ(results.size(), 2u);
    // Request 1 is the one sent after the calls were answered. Its last content is the user
    // message that carries the function responses.
    const json second_request = gemini.bodies().at(1)["contents"].back()["parts"];
    if (safety) {
      // Refused calls: duration 0, nothing run, no snapshot, no review.
      EXPECT_EQ(results[0], (AgentEvent::ToolResult{"run_command", refusal, 0}));
      EXPECT_EQ(results[1], (AgentEvent::ToolResult{"write_file", refusal, 0}));
      EXPECT_TRUE(std::filesystem::exists(dir.path() / "build/out.o"));
      // No call ran, so nothing counts as changed and no undo batch is made.
      EXPECT_FALSE(agent.state.files_changed);
      EXPECT_FALSE(agent.state.last_turn_snapshots.has_value());
      // Only two requests are sent: the reply with the calls and the "Done." reply. No review
      // follows because nothing changed.
      EXPECT_EQ(gemini.bodies().size(), 2u);
      EXPECT_EQ(second_request[0]["functionResponse"]["response"], refusal);
    } else {
      // The same calls reach the tools; the write guard of the tool itself still refuses /proc/.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "build"));
      // The write's result is an error from the tool itself, not the gate's refusal text.
      EXPECT_NE(results[1].result, refusal);
      EXPECT_TRUE(results[1].result.contains("error"));
      // The shell command did run and removed build/, so the turn counts as having changed files
      // even though the write failed.
      EXPECT_TRUE(agent.state.files_changed);
      // A write the guard refused leaves no snapshot: undo must never write where it refused.
      EXPECT_FALSE(agent.state.last_turn_snapshots.has_value());
      EXPECT_EQ(gemini.bodies().size(), 3u);  // the review
    }
  }
}

// An undo batch stays in place through a later read-only turn and a later failed turn. One
// "/_undo" reverts every path of the batch to its state before the first change. A second "/_undo"
// finds nothing.
TEST(AgentToolCallScenario, SnapshotsAndUndoAcrossTurns) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  // The content is ten bytes, given with an explicit length: "before" (6), CR LF (2) and two
  // non-ASCII bytes. Undo must give back these exact bytes, line endings and encoding included.
  const std::string before("before\r\n\xC3\xA9", 10);
  // The returned path is used as an absolute name in the third call. That call and the relative
  // "edit.txt" in the second call must map to one snapshot entry.
  auto edited = dir.write("edit.txt", before);
  const auto created = dir.path() / "new.txt";
  const auto other = dir.path() / "other.txt";
  test::ScriptedGemini gemini;
  test::TestAgent agent;

  // Turn 1 creates one file and changes another twice; the first state of each path is kept.
  gemini.reply(test::reply_of(
      {test::call_part("write_file", {{"path", "new.txt"}, {"content", "n"}}),
       test::call_part("edit_file", {{"path", "edit.txt"}, {"old_string", "before"}, {"new_string", "middle"}}),
       test::call_part("write_file", {{"path", edited.string()}, {"content", "after"}})}));
  gemini.reply(test::text_reply("Done."));
  gemini.reply(test::text_reply("APPROVED: ok"));
  // Both replies queued above are used: "Done." ends the round, and the approval answers the
  // review that follows the file changes.
  ASSERT_TRUE(run_agent_turn(agent.state, "change files", agent.tx).ok());
  EXPECT_EQ(test::read_file(edited), "after");
  // The per-turn collection is emptied when the turn ends. The batch kept for undo is checked
  // below through "/_undo".
  EXPECT_TRUE(agent.state.turn_snapshots.empty());

  // Turn 2 only reads: the batch stays. Turn 3 writes and then fails: the batch stays too.
  gemini.reply(test::reply_of({test::call_part("read_file", {{"path", "edit.txt"}})}));
  gemini.reply(test::text_reply("Read."));
  ASSERT_TRUE(run_agent_turn(agent.state, "read", agent.tx).ok());
  gemini.reply(test::reply_of({test::call_part("write_file", {{"path", "other.txt"}, {"content", "o"}})}));
  // From here on every request fails with 400. Turn 3 gets its reply, runs the write, and then
  // fails on the next request.
  gemini.status(400);
  // The turn reports failure, but the write already happened (see the check on other.txt below).
  ASSERT_FALSE(run_agent_turn(agent.state, "write more", agent.tx).ok());
  // Drains the events of the three turns, so the next comparison sees only what "/_undo" emits.
  agent.events();

  handle_agent_command(agent.state, "/_undo", agent.tx);
  // The batch lists two paths, each once even though edit.txt was changed twice. Reverting the
  // created file means deleting it.
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Text{"Reverted 2 file(s):\n  - " + created.string() +
                                                                     "\n  - " + edited.string()}});
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(test::read_file(edited), before);
  EXPECT_EQ(test::read_file(other), "o");  // the failed turn's file is not part of the batch

  // The first "/_undo" used up the batch, so a second one only gets a status.
  handle_agent_command(agent.state, "/_undo", agent.tx);
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Status{"Nothing to undo."}});
}

// Each case lets one turn write proj/a (new) and proj/b (existing) and then swap a link into the
// path. Undo then reports which paths it reverted and which it skipped, and must leave the link
// targets untouched.
TEST(AgentToolCallScenario, UndoNeverFollowsALinkPutOnTheWay) {
  // In one turn the model writes two files under proj/, then puts a link in place of proj (or of
  // one of the files). Undo must not remove or write anything where the link leads.
  struct Case {
    std::string name;
    std::string command;  // {home}, {outside} filled in
    std::string answer;   // {w} filled in
  } cases[] = {
      {"folder becomes a link to ~/.ssh", "mv proj old && ln -s {home}/.ssh proj",
       "Reverted 0 file(s):\nSkipped 2 file(s):"
       "\n  - {w}/proj/a: Access denied: cannot resolve {w}/proj/a: {w}/proj is a symbolic link"
       "\n  - {w}/proj/b: Access denied: cannot resolve {w}/proj/b: {w}/proj is a symbolic link"},
      {"folder becomes a link elsewhere", "mv proj old && ln -s {outside} proj",
       "Reverted 0 file(s):\nSkipped 2 file(s):"
       "\n  - {w}/proj/a: Access denied: cannot resolve {w}/proj/a: {w}/proj is a symbolic link"
       "\n  - {w}/proj/b: Access denied: cannot resolve {w}/proj/b: {w}/proj is a symbolic link"},
      {"file becomes a link", "mkdir old && mv proj/a proj/b old/ && ln -s {home}/.ssh/b proj/b",
       "Reverted 1 file(s):\n  - {w}/proj/a\nSkipped 1 file(s):"
       "\n  - {w}/proj/b: Access denied: cannot resolve {w}/proj/b: {w}/proj/b is a symbolic link"},
  };
  // Replaces every occurrence of key with value. The next search starts after the inserted value,
  // so a value that contains the key is not expanded again. Example: fill("{w}/a {w}", "{w}",
  // "/t") gives "/t/a /t".
  auto fill = [](std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Resolves any links in the temp path, so the paths built from w match the fully resolved
    // paths that appear in the undo message.
    const auto t = std::filesystem::canonical(dir.path());
    const auto w = t / "w";
    // These files at the link targets are checked after undo. Their names and bytes must be
    // unchanged.
    const auto ssh_a = dir.write("home/.ssh/a", "ssh key a\n");
    const auto outside_a = dir.write("outside/a", "outside a\n");
    // proj/b exists before the turn, so its snapshot holds "b before". proj/a does not exist, so
    // undo of proj/a means making it absent.
    dir.write("w/proj/b", "b before");
    // HOME points into the temp dir, so the "~/.ssh" of the scenario is a test folder.
    test::ScopedEnv home("HOME", (t / "home").c_str());
    test::ScopedCwd cwd(w);
    test::ScriptedGemini gemini;
    test::TestAgent agent;
    // Fills both placeholders. Each command uses at most one of them.
    const std::string command = fill(fill(c.command, "{home}", (t / "home").string()), "{outside}", (t / "outside").string());
    // Both writes and the command come in one message of one turn, so both written paths are in
    // the batch that undo uses.
    gemini.reply(test::reply_of({test::call_part("write_file", {{"path", "proj/a"}, {"content", "made by the turn"}}),
                                 test::call_part("write_file", {{"path", "proj/b"}, {"content", "b after"}}),
                                 test::call_part("run_command", {{"command", command}})}));
    gemini.reply(test::text_reply("Done."));
    gemini.reply(test::text_reply("APPROVED: ok"));
    ASSERT_TRUE(run_agent_turn(agent.state, "change files", agent.tx).ok());
    agent.events();

    handle_agent_command(agent.state, "/_undo", agent.tx);
    // In the "file becomes a link" case, proj/a is listed as reverted even though the command had
    // already moved it into old/.
    EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Text{fill(c.answer, "{w}", w.string())}});
    // No file was added to or removed from either target folder.
    EXPECT_EQ(test::names_in(t / "home/.ssh"), (std::set<std::string>{"a"}));
    EXPECT_EQ(test::read_file(ssh_a), "ssh key a\n");
    EXPECT_EQ(test::names_in(t / "outside"), (std::set<std::string>{"a"}));
    EXPECT_EQ(test::read_file(outside_a), "outside a\n");
    EXPECT_EQ(test::read_file(w / "old/b"), "b after");  // the turn's files, moved aside, stay as they are
  }
}

// The shell command leaves proj/b as a hard link to .bashrc. Undo must replace the path with a
// fresh file holding "b before" rather than write through the shared file.
TEST(AgentToolCallScenario, UndoReplacesAFileThatGotOtherNames) {
  // The turn writes proj/b, then makes proj/b another name of ~/.bashrc: restoring proj/b in place
  // would write its old bytes into ~/.bashrc.
  test::TempDir dir;
  const auto t = std::filesystem::canonical(dir.path());
  const auto bashrc = dir.write("home/.bashrc", "export PATH\n");
  const auto b = dir.write("w/proj/b", "b before");
  test::ScopedEnv home("HOME", (t / "home").c_str());
  test::ScopedCwd cwd(t / "w");
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  gemini.reply(test::reply_of({test::call_part("write_file", {{"path", "proj/b"}, {"content", "b after"}}),
                               test::call_part("run_command", {{"command", "rm proj/b && ln ../home/.bashrc proj/b"}})}));
  gemini.reply(test::text_reply("Done."));
  gemini.reply(test::text_reply("APPROVED: ok"));
  ASSERT_TRUE(run_agent_turn(agent.state, "change files", agent.tx).ok());
  agent.events();
  handle_agent_command(agent.state, "/_undo", agent.tx);
  // The path counts as reverted, not skipped: a hard link is not a symbolic link, so the path
  // itself still resolves.
  EXPECT_EQ(agent.events(), std::vector<AgentEvent>{AgentEvent::Text{"Reverted 1 file(s):\n  - " + (t / "w/proj/b").string()}});
  EXPECT_EQ(test::read_file(b), "b before");
  // .bashrc keeps its bytes, which shows undo did not write through the shared file.
  EXPECT_EQ(test::read_file(bashrc), "export PATH\n");
}

// A tool that throws still gets an error answer in its slot. The calls after it still run, and the
// turn goes on to its next round.
TEST(AgentToolCallScenario, CallThatThrowsIsStillAnsweredAndTheTurnGoesOn) {
  test::TempDir dir;
  auto file = dir.write("a.txt", "alpha");
  test::ScopedCwd cwd(dir.path());
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  // Wraps the registry so that write_file throws and every other call reaches the real tool. The
  // throw therefore happens inside the turn's own dispatch.
  agent.state.run_tool = [](std::string_view name, const json& args) -> json {
    if (name == "write_file") throw std::runtime_error("disk on fire");
    return tools::execute_tool(name, args);
  };
  const json read = {{"path", file.string()}};
  const json write = {{"path", (dir.path() / "b.txt").string()}, {"content", "x"}};
  gemini.reply(test::reply_of(
      {test::call_part("read_file", read), test::call_part("write_file", write), test::call_part("read_file", read)}));
  gemini.reply(test::text_reply("Done."));
  gemini.reply(test::text_reply("APPROVED: ok"));  // the write may have happened: the review looks

  ASSERT_TRUE(run_agent_turn(agent.state, "copy it", agent.tx).ok());
  // The exception's message becomes an error result with this prefix.
  const json failed = {{"error", "Tool call failed: disk on fire"}};
  // The expected read result comes from calling the tool directly. Reading a.txt twice gives the
  // same answer as the calls made in the turn.
  const std::string read_result = "ToolResult: read_file " + tools::execute_tool("read_file", read).dump();
  Strings calls_and_results;
  for (const auto& line : test::describe(agent.events()))
    if (line.starts_with("ToolCall") || line.starts_with("ToolResult")) calls_and_results.push_back(line);
  // Call and result events alternate in call order, and the failed call sits between the two
  // reads.
  EXPECT_EQ(calls_and_results, (Strings{"ToolCall: read_file " + read.dump(), read_result,
                                        "ToolCall: write_file " + write.dump(), "ToolResult: write_file " + failed.dump(),
                                        "ToolCall: read_file " + read.dump(), read_result}));

  // Every call of the model's message is answered, in order, so the service takes the next request.
  ASSERT_EQ(gemini.bodies().size(), 3u);
  // Request 1's contents are the prompt, the model message with three calls, and one user message
  // with three answers.
  const json contents = gemini.bodies().at(1)["contents"];
  ASSERT_EQ(contents.size(), 3u);
  const json& answers = contents[2]["parts"];
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["functionResponse"]["name"], "read_file");
  // The failed call's answer carries the same error object that the ToolResult event showed.
  EXPECT_EQ(answers[1]["functionResponse"], (json{{"name", "write_file"}, {"response", failed}}));
  EXPECT_EQ(answers[2]["functionResponse"]["name"], "read_file");
  // The turn counts files as changed even though the write threw, which is why the review reply
  // above is needed.
  EXPECT_TRUE(agent.state.files_changed);
}

// A large tool result reaches the interface whole, but is sent to the model shortened by
// truncate_tool_result.
TEST(AgentToolCallScenario, LargeResultIsShortenedOnlyForTheModel) {
  test::TempDir dir;
  std::string text;
  while (text.size() < 20000) text += "lorem ipsum dolor ";
  auto file = dir.write("big.txt", text);
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  const json args = {{"path", file.string()}};
  gemini.reply(test::reply_of({test::call_part("read_file", args)}));
  gemini.reply(test::text_reply("Long."));
  ASSERT_TRUE(run_agent_turn(agent.state, "read", agent.tx).ok());

  // Reading the file again directly gives the untruncated result to compare against.
  const json full = tools::execute_tool("read_file", args);
  ASSERT_TRUE(full.contains("content")) << full.dump().substr(0, 200);
  json result;
  for (const auto& e : agent.events())
    if (auto* r = e.get_if<AgentEvent::ToolResult>()) result = r->result;
  // The ToolResult event carries the full result.
  EXPECT_EQ(result, full);
  const json sent = gemini.bodies().at(1)["contents"].back()["parts"][0]["functionResponse"]["response"];
  EXPECT_EQ(sent, truncate_tool_result(full));
  EXPECT_NE(sent, full);
  // The reported total is the size of the content field's JSON dump, quotes included, not the raw
  // text length.
  EXPECT_TRUE(sent["content"].get<std::string>().ends_with(
      "...[truncated, " + std::to_string(full["content"].dump().size()) + " chars total]"));
}

// An image result reaches the interface whole, while the model gets a response without the data
// plus a separate inline data part.
TEST(AgentToolCallScenario, ReadImageGoesToTheModelAsAnInlinePart) {
  test::TempDir dir;
  // Eight header bytes followed by 9000 filler bytes make 9008 bytes, the size_bytes value
  // expected in the response below.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9000, '\x07');
  auto image = dir.write("pic.png", png);
  test::ScriptedGemini gemini;
  test::TestAgent agent;
  const json image_args = {{"path", image.string()}};
  // A path that does not exist. Its error result goes to the model as a plain function response.
  const json missing_args = {{"path", (dir.path() / "none.png").string()}};
  gemini.reply(test::reply_of({test::call_part("read_image", image_args), test::call_part("read_image", missing_args)}));
  gemini.reply(test::text_reply("A picture."));
  ASSERT_TRUE(run_agent_turn(agent.state, "look", agent.tx).ok());

  // The tool's own result holds the encoded data under inline_data.
  const json full = tools::execute_tool("read_image", image_args);
  ASSERT_TRUE(full.contains("inline_data")) << full.dump();
  std::vector<json> results;
  for (const auto& e : agent.events())
    if (auto* r = e.get_if<AgentEvent::ToolResult>()) results.push_back(r->result);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], full);  // the interface gets the image data too

  const json parts = gemini.bodies().at(1)["contents"].back()["parts"];
  const json missing = tools::execute_tool("read_image", missing_args);
  // Two calls give three parts: the image call's response keeps only path and size_bytes and is
  // followed by an inlineData part with the data and MIME type. The missing file's result is
  // passed on unchanged.
  EXPECT_EQ(parts, json::array({{{"functionResponse",
                                  {{"name", "read_image"},
                                   {"response", {{"path", full["path"]}, {"size_bytes", png.size()}}}}}},
                                {{"inlineData", {{"data", full["inline_data"]["data"]}, {"mimeType", "image/png"}}}},
                                {{"functionResponse", {{"name", "read_image"}, {"response", missing}}}}}));
}

}  // namespace
}  // namespace qh::agent
