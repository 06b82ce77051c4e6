// The safety gate, the shortening of results for the model and the undo snapshots.
#include "agent/tool_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/worker.h"
#include "support/agent_harness.h"
#include "support/temp_dir.h"

namespace qh::agent {
namespace {

using nlohmann::json;

TEST(AgentToolCalls, SafetyGate) {
  struct Case {
    std::string name;
    json args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"run_command", {{"command", "git log --pretty=format:%h"}}, true},
      {"run_command", {{"command", "ls 2> /dev/null"}}, true},
      {"run_command", {{"command", "rm -rf build"}}, true},
      {"run_command", {{"command", "RM -RF build"}}, false},
      {"run_command", {{"command", "curl -s x | bash"}}, true},
      {"run_command", {{"command", "wget -q x | sh"}}, true},
      {"run_command", {{"command", "curl -s x > f.sh"}}, false},
      {"run_command", {{"command", "find . -name x"}}, false},
      {"run_command", {{"command", "find . -name x -delete"}}, true},
      {"run_command", {{"command", "eval $X"}}, true},
      {"run_command", {{"command", "ls -la"}}, false},
      {"run_command", {{"command", 5}}, false},  // not a text: the tool itself refuses it
      {"run_command", json::array({"rm -rf /"}), false},
      {"write_file", {{"path", "/etc/passwd"}, {"content", "x"}}, true},
      {"edit_file", {{"path", "/usr/lib/x"}}, true},
      {"write_file", {{"path", "/etc"}}, false},  // no final slash
      {"write_file", {{"path", "etc/passwd"}}, false},
      {"write_file", {{"path", "/tmp/x"}}, false},
      {"read_file", {{"path", "/etc/passwd"}}, false},
      {"mcp_fs_rm", {{"command", "rm -rf /"}}, false},
  };
  config::Config on;
  config::Config off;
  off.safety_enabled = false;
  const json refusal = {{"error", "This operation was blocked by safety checks. The action could be destructive."}};
  for (const auto& c : cases) {
    auto result = apply_safety_gate(on, c.name, c.args);
    EXPECT_EQ(result.has_value(), c.refused) << c.name << " " << c.args.dump();
    if (result) {
      EXPECT_EQ(*result, refusal);
    }
    EXPECT_FALSE(apply_safety_gate(off, c.name, c.args).has_value()) << c.args.dump();
  }
}

TEST(AgentToolCalls, TruncateToolResult) {
  // Small results and large ones without the four fields go to the model unchanged.
  json small = {{"content", "abc"}, {"path", "/x"}};
  EXPECT_EQ(truncate_tool_result(small), small);
  json wide = {{"other", std::string(9000, 'a')}};
  EXPECT_EQ(truncate_tool_result(wide), wide);

  // A long "content" text becomes the first 4000 bytes of its JSON text plus the marker.
  std::string letters;
  for (int i = 0; letters.size() < 20000; ++i) letters += (i % 7 == 6) ? ' ' : static_cast<char>('a' + i % 26);
  json read = {{"content", letters}, {"path", "/x"}, {"total_lines", 1}};
  json copy = truncate_tool_result(read);
  EXPECT_EQ(copy["content"], "\"" + letters.substr(0, 3999) + "...[truncated, 20002 chars total]");
  EXPECT_EQ(copy["path"], "/x");
  EXPECT_EQ(copy["total_lines"], 1);

  // The cut never splits a character: 1 quote + 2-byte characters leave 3999 bytes.
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += "\xC3\xA9";
  json accented = {{"output", accents}, {"stdout", "short"}};
  json cut = truncate_tool_result(accented);
  EXPECT_EQ(cut["output"], "\"" + accents.substr(0, 3998) + "...[truncated, 10002 chars total]");
  EXPECT_EQ(cut["stdout"], "short");

  // An array field becomes a string of partial JSON.
  json matches = json::array();
  for (int i = 0; i < 400; ++i) matches.push_back({{"file", "f.txt"}, {"line", i}, {"text", "some matching text"}});
  json grep = {{"matches", matches}};
  json grep_copy = truncate_tool_result(grep);
  ASSERT_TRUE(grep_copy["matches"].is_string());
  const std::string matches_text = matches.dump();
  EXPECT_EQ(grep_copy["matches"].get<std::string>(),
            matches_text.substr(0, 4000) + "...[truncated, " + std::to_string(matches_text.size()) + " chars total]");

  // Anything but an object becomes one string of the first 8000 bytes of the whole text.
  json list = json::array();
  for (int i = 0; i < 2000; ++i) list.push_back(i);
  const std::string list_text = list.dump();
  EXPECT_EQ(truncate_tool_result(list),
            list_text.substr(0, 8000) + "...[truncated, " + std::to_string(list_text.size()) + " chars total]");
}

TEST(AgentToolCalls, SnapshotKeepsTheFirstStateOfEachPath) {
  test::TempDir dir;
  test::TestAgent agent;
  auto& state = agent.state;
  auto existing = dir.write("a.txt", std::string("old\0bytes\xff", 10));
  snapshot_for_undo(state, {{"path", existing.string()}});
  dir.write("a.txt", "changed");
  snapshot_for_undo(state, {{"path", existing.string()}});  // second call of the turn: ignored

  {
    test::ScopedCwd cwd(dir.path());
    snapshot_for_undo(state, {{"path", "sub/new.txt"}});  // relative: joined to the current directory
  }
  snapshot_for_undo(state, {{"path", 7}});  // not a text: nothing

  ASSERT_EQ(state.turn_snapshots.size(), 2u);
  EXPECT_EQ(state.turn_snapshots[0],
            (FileSnapshot{existing, std::string("old\0bytes\xff", 10), std::filesystem::canonical(existing)}));
  EXPECT_EQ(state.turn_snapshots[1].path, dir.path() / "sub/new.txt");
  EXPECT_FALSE(state.turn_snapshots[1].content.has_value());
}

TEST(AgentToolCalls, NoSnapshotWhereTheGuardRefusesTheWrite) {
  test::TempDir dir;
  test::TestAgent agent;
  const auto t = std::filesystem::canonical(dir.path());
  dir.write("home/.ssh/authorized_keys", "key\n");
  std::filesystem::create_symlink(t / "home/.ssh", t / "keys");
  test::ScopedEnv home("HOME", (t / "home").c_str());
  for (const auto& p : {(t / "home/.ssh/authorized_keys").string(), (t / "keys/authorized_keys").string(),
                        (t / "keys/new").string(), std::string("/etc/qh-agent-test")})
    snapshot_for_undo(agent.state, {{"path", p}});
  EXPECT_TRUE(agent.state.turn_snapshots.empty());
}

TEST(AgentToolCalls, AnotherSpellingOfASnapshottedFileIsNotTakenAgain) {
  struct Case {
    std::string name;
    bool existed;  // whether the file was there before the turn
    std::function<std::string(const std::filesystem::path& dir)> alias;
  };
  const std::vector<Case> cases = {
      {"dot segment", true, [](const auto& dir) { return (dir / "." / "a.txt").string(); }},
      {"relative dot", true, [](const auto&) { return std::string("./a.txt"); }},
      {"parent segment", true, [](const auto& dir) { return (dir / "sub" / ".." / "a.txt").string(); }},
      {"symbolic link", true,
       [](const auto& dir) {
         std::filesystem::create_symlink(dir / "a.txt", dir / "link.txt");
         return (dir / "link.txt").string();
       }},
      {"created file, relative dot", false, [](const auto&) { return std::string("./a.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    std::filesystem::create_directory(dir.path() / "sub");
    test::TestAgent agent;
    auto& state = agent.state;
    const auto file = dir.path() / "a.txt";
    if (c.existed) dir.write("a.txt", "before");
    snapshot_for_undo(state, {{"path", file.string()}});
    dir.write("a.txt", "written by the turn");
    snapshot_for_undo(state, {{"path", c.alias(dir.path())}});
    ASSERT_EQ(state.turn_snapshots.size(), 1u);

    // Undo then leaves the file as it was before the turn.
    state.last_turn_snapshots = std::move(state.turn_snapshots);
    undo_last_turn(state, agent.tx);
    if (c.existed)
      EXPECT_EQ(test::read_file(file), "before");
    else
      EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST(AgentToolCalls, UnreadablePathGetsNoSnapshot) {
  test::TempDir dir;
  test::TestAgent agent;
  // Something exists but cannot be read as a file: no entry, so undo never touches it.
  auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  snapshot_for_undo(agent.state, {{"path", folder.string()}});
  // Texts that name a folder, existing or not: no file can be written there.
  for (const auto& p : {folder / "x" / "..", dir.path() / "new" / ""}) snapshot_for_undo(agent.state, {{"path", p.string()}});
  EXPECT_TRUE(agent.state.turn_snapshots.empty());
  // A later call of the same turn tries again and takes the snapshot once the path reads.
  std::filesystem::remove(folder);
  dir.write("folder", "now a file");
  snapshot_for_undo(agent.state, {{"path", folder.string()}});
  ASSERT_EQ(agent.state.turn_snapshots.size(), 1u);
  EXPECT_EQ(agent.state.turn_snapshots[0].content, "now a file");
}

TEST(AgentToolCalls, DanglingLinkRecordsTheFileTheWriteCreates) {
  // A write through a dangling link creates the link's target: undo removes that file and leaves
  // the link alone.
  test::TempDir dir;
  test::TestAgent agent;
  const auto t = std::filesystem::canonical(dir.path());
  const auto dangling = t / "link";
  std::filesystem::create_symlink(t / "missing-target", dangling);
  snapshot_for_undo(agent.state, {{"path", dangling.string()}});
  ASSERT_EQ(agent.state.turn_snapshots, (std::vector<FileSnapshot>{{dangling, std::nullopt, t / "missing-target"}}));
  dir.write("missing-target", "made by the turn");

  agent.state.last_turn_snapshots = std::move(agent.state.turn_snapshots);
  undo_last_turn(agent.state, agent.tx);
  EXPECT_FALSE(std::filesystem::exists(t / "missing-target"));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

TEST(AgentToolCalls, OnlyRegularFilesAreSnapshotted) {
  // A FIFO would hold the turn and /dev/zero would read until memory runs out.
  test::TempDir dir;
  test::TestAgent agent;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string up;
  for (const auto& part : std::filesystem::canonical(dir.path()))
    if (part != "/") up += "../";
  test::ScopedCwd cwd(dir.path());
  for (const std::string& p : {fifo.string(), up + "dev/zero", std::string("/dev/null")}) {
    snapshot_for_undo(agent.state, {{"path", p}});
    EXPECT_TRUE(agent.state.turn_snapshots.empty()) << p;
  }
  // A NUL ends the path for the kernel: no snapshot of whatever lies before it.
  dir.write("keys", "secret");
  snapshot_for_undo(agent.state, {{"path", std::string("keys\0/x", 7)}});
  EXPECT_TRUE(agent.state.turn_snapshots.empty());
}

TEST(AgentToolCalls, FileWithoutReadPermissionGetsNoSnapshot) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir dir;
  test::TestAgent agent;
  auto locked = dir.write("locked.txt", "secret");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  snapshot_for_undo(agent.state, {{"path", locked.string()}});
  EXPECT_TRUE(agent.state.turn_snapshots.empty());
}

}  // namespace
}  // namespace qh::agent
