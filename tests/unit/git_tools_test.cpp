/*
 * Runs each git tool against a real repository and checks the JSON it returns: success with git's
 * trimmed output, success false with git's error text, or a single "error" key when an argument is
 * missing or refused or git cannot start. The fixture creates a throwaway repository in which git
 * sees no user or system settings, a fixed identity and the C locale, and moves into its work tree
 * so the tools act on it. Several tools treat an argument of the wrong JSON type as absent.
 */
#include "tools/git.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/process.h"
#include "support/git.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh repository on branch main with a fixed identity and no user or system configuration;
// the current directory is the work tree while the test runs.
class GitToolsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so before the body runs git init, the temporary folder
  // and every environment override are in place, including GIT_CONFIG_GLOBAL naming the file
  // written here; the new repository therefore starts on main.
  GitToolsTest()
      : global_config_(dir_.write("gitconfig",
                                  "[init]\n\tdefaultBranch = main\n"
                                  "[advice]\n\tdetachedHead = false\n")),
        repo_(dir_.path() / "work") {
    fs::create_directories(repo_);
    test::git(repo_, {"init", "-q"});
    // The folder change is made only once the work tree exists. cwd_ is the last member, so it is
    // undone first, before the temporary folder is removed.
    cwd_ = std::make_unique<test::ScopedCwd>(repo_);
  }

  // Runs git for the fixture itself (not through the tools) and expects success.
  std::string git_ok(std::vector<std::string> args) { return test::git(repo_, std::move(args)); }

  // Paths given to dir_ are relative to the temporary folder, so the work/ prefix puts the file in
  // the work tree.
  void commit_file(const std::string& name, const std::string& content, const std::string& msg) {
    dir_.write("work/" + name, content);
    git_ok({"add", name});
    git_ok({"commit", "-q", "-m", msg});
  }

  test::TempDir dir_;
  // The C locale keeps git's messages in the English the tests search for, and HOME and
  // GIT_CONFIG_GLOBAL keep the user's own settings out.
  test::ScopedEnv lang_{"LC_ALL", "C"};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv home_{"HOME", dir_.str().c_str()};
  test::ScopedEnv author_{"GIT_AUTHOR_NAME", "Test Author"};
  test::ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "author@example.invalid"};
  test::ScopedEnv committer_{"GIT_COMMITTER_NAME", "Test Committer"};
  test::ScopedEnv committer_mail_{"GIT_COMMITTER_EMAIL", "committer@example.invalid"};
  fs::path global_config_;
  test::ScopedEnv global_{"GIT_CONFIG_GLOBAL", global_config_.c_str()};
  fs::path repo_;
  std::unique_ptr<test::ScopedCwd> cwd_;
};

// A fresh repository reports an empty status, and a null argument is read like an empty object.
TEST_F(GitToolsTest, StatusIsShortAndTrimmed) {
  EXPECT_EQ(git_status(json::object()), json({{"success", true}, {"output", ""}}));
  commit_file("a.txt", "one\n", "first");
  dir_.write("work/a.txt", "two\n");
  dir_.write("work/new.txt", "x");
  // The leading blank of " M a.txt" goes with the trim of the whole text.
  EXPECT_EQ(git_status(json(nullptr)), json({{"success", true}, {"output", "M a.txt\n?? new.txt"}}));
}

TEST_F(GitToolsTest, DiffUnstagedAndStaged) {
  commit_file("a.txt", "one\n", "first");
  dir_.write("work/a.txt", "two\n");
  json unstaged = git_diff(json::object());
  ASSERT_EQ(unstaged["success"], true);
  EXPECT_NE(unstaged["output"].get<std::string>().find("-one\n+two"), std::string::npos);
  EXPECT_EQ(git_diff({{"staged", true}})["output"], "");
  // Only the literal true sets the flag.
  EXPECT_EQ(git_diff({{"staged", "true"}}), unstaged);

  git_ok({"add", "a.txt"});
  // After the add, the staged diff gives the same reply the unstaged one gave before. A staged of
  // 1 is not true, so it shows the unstaged diff, which is now empty.
  EXPECT_EQ(git_diff({{"staged", true}}), unstaged);
  EXPECT_EQ(git_diff({{"staged", 1}})["output"], "");
}

// A count of 3 gives three lines that include the newest commit, 0 gives none, and 100 stops at
// the twelve commits that exist. A string, a fraction, a negative, an exponent form, a value too
// large for 64-bit unsigned, or null gives the default of ten, and so does an args array.
TEST_F(GitToolsTest, LogCounts) {
  // One shell for the twelve commits keeps the fixture quick.
  auto made = core::run_captured(
      {"sh", "-c", "for i in $(seq 1 12); do git commit -q --allow-empty -m \"commit $i\"; done"});
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err : made.error());
  auto lines = [](const json& r) {
    EXPECT_EQ(r["success"], true) << r;
    std::string out = r["output"];
    // Output is trimmed, so n lines hold n-1 line feeds, and an empty output counts as no lines.
    return out.empty() ? 0 : 1 + std::count(out.begin(), out.end(), '\n');
  };
  json three = git_log({{"count", 3}});
  EXPECT_EQ(lines(three), 3);
  EXPECT_NE(three["output"].get<std::string>().find("commit 12\n"), std::string::npos);
  EXPECT_EQ(lines(git_log({{"count", 0}})), 0);
  EXPECT_EQ(lines(git_log({{"count", 100}})), 12);
  for (const json& count : {json("3"), json::parse("3.0"), json(-1), json::parse("1e1"),
                            json::parse("18446744073709551616"), json(nullptr)}) {
    EXPECT_EQ(lines(git_log({{"count", count}})), 10) << count;
  }
  EXPECT_EQ(lines(git_log(json::array({3}))), 10);
}

TEST_F(GitToolsTest, LogOutsideARepositoryFails) {
  test::ScopedCwd outside(dir_.path());
  json r = git_log(json::object());
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("not a git repository"), std::string::npos) << r;
  EXPECT_EQ(r["output"], "");
}

TEST_F(GitToolsTest, AddSplitsFilesOnWhiteSpace) {
  dir_.write("work/a.txt", "a");
  dir_.write("work/b.txt", "b");
  dir_.write("work/c.txt", "c");
  EXPECT_EQ(git_add({{"files", " a.txt  b.txt\t\u3000"}}), json({{"success", true}, {"output", ""}}));
  EXPECT_EQ(git_ok({"diff", "--cached", "--name-only"}), "a.txt\nb.txt\n");

  // Blank: "add" alone, which stages nothing and only warns on standard error.
  EXPECT_EQ(git_add({{"files", "   "}}), json({{"success", true}, {"output", ""}}));
  // A list in place of a string counts as no argument at all.
  json missing = git_add({{"files", json::array({"c.txt"})}});
  EXPECT_EQ(missing, json({{"error", "Missing 'files' argument"}}));

  // A path git does not know fails with that path named, and the index keeps what was staged
  // before.
  json bad = git_add({{"files", "nope.txt"}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_NE(bad["error"].get<std::string>().find("nope.txt"), std::string::npos) << bad;
  EXPECT_EQ(git_ok({"diff", "--cached", "--name-only"}), "a.txt\nb.txt\n");
}

TEST_F(GitToolsTest, CommitWithAndWithoutAddAll) {
  commit_file("a.txt", "one\n", "first");
  dir_.write("work/a.txt", "two\n");

  // With nothing staged git fails, and its explanation comes back in "output", not in "error".
  json nothing = git_commit({{"message", "not staged"}});
  EXPECT_EQ(nothing["success"], false);
  EXPECT_NE(nothing["output"].get<std::string>().find("no changes added to commit"),
            std::string::npos)
      << nothing;

  // A missing message stops the call before the add runs.
  EXPECT_EQ(git_commit({{"add_all", true}}), json({{"error", "Missing 'message' argument"}}));
  EXPECT_EQ(git_ok({"diff", "--cached", "--name-only"}), "");

  // add_all stages the change before the commit, and the message reaches git whole, body included.
  json done = git_commit({{"message", "second\n\nwith body"}, {"add_all", true}});
  EXPECT_EQ(done["success"], true) << done;
  EXPECT_NE(done["output"].get<std::string>().find("second"), std::string::npos);
  EXPECT_EQ(git_ok({"log", "-1", "--format=%B"}), "second\n\nwith body\n\n");
  EXPECT_EQ(git_ok({"status", "--short"}), "");
}

TEST_F(GitToolsTest, CommitWithAddAllOutsideARepositoryReportsTheCommit) {
  test::ScopedCwd outside(dir_.path());
  json r = git_commit({{"message", "x"}, {"add_all", true}});
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("not a git repository"), std::string::npos) << r;
}

TEST_F(GitToolsTest, BranchAndCheckout) {
  commit_file("a.txt", "one\n", "first");
  EXPECT_EQ(git_branch(json::object()), json({{"success", true}, {"output", "* main"}}));

  EXPECT_EQ(git_branch({{"name", "feature"}})["success"], true);
  EXPECT_EQ(git_ok({"branch", "--show-current"}), "feature\n");
  // A name that is not a string creates nothing, and the branches are listed instead.
  EXPECT_EQ(git_branch({{"name", 7}})["output"], "* feature\n  main");

  EXPECT_EQ(git_checkout({{"branch", "main"}})["success"], true);
  EXPECT_EQ(git_ok({"branch", "--show-current"}), "main\n");
  // "-" is git's previous branch: checkout passes the text through as given.
  EXPECT_EQ(git_checkout({{"branch", "-"}})["success"], true);
  EXPECT_EQ(git_ok({"branch", "--show-current"}), "feature\n");

  json missing_branch = git_checkout({{"branch", "nowhere"}});
  EXPECT_EQ(missing_branch["success"], false);
  EXPECT_NE(missing_branch["error"].get<std::string>().find("nowhere"), std::string::npos);
  EXPECT_EQ(git_checkout(json::object()), json({{"error", "Missing 'branch' argument"}}));

  json exists = git_branch({{"name", "main"}});
  EXPECT_EQ(exists["success"], false);
  EXPECT_NE(exists["error"].get<std::string>().find("already exists"), std::string::npos);
}

// A bare repository inside the temporary folder serves as origin, and a second clone pushes to it
// so that pull has a commit to bring.
TEST_F(GitToolsTest, PushAndPullThroughABareRepository) {
  fs::path bare = dir_.path() / "remote.git";
  test::git(dir_.path(), {"init", "-q", "--bare", bare.string()});
  git_ok({"remote", "add", "origin", bare.string()});
  commit_file("a.txt", "one\n", "first");

  // "push", "origin" with no upstream set fails; naming the branch pushes it.
  json no_upstream = git_push(json::object());
  EXPECT_EQ(no_upstream["success"], false);
  EXPECT_NE(no_upstream["error"].get<std::string>().find("no upstream"), std::string::npos);
  EXPECT_EQ(git_push({{"branch", "main"}})["success"], true);
  EXPECT_EQ(test::git(bare, {"log", "--format=%s", "main"}), "first\n");

  // Another clone moves the remote on; pull brings the commit here.
  fs::path other = dir_.path() / "other";
  test::git(dir_.path(), {"clone", "-q", bare.string(), other.string()});
  dir_.write("other/b.txt", "b");
  test::git(other, {"add", "b.txt"});
  test::git(other, {"commit", "-q", "-m", "from other"});
  test::git(other, {"push", "-q", "origin", "main"});

  git_ok({"branch", "--set-upstream-to=origin/main"});
  json pulled = git_pull(json::object());
  EXPECT_EQ(pulled["success"], true) << pulled;
  EXPECT_EQ(git_ok({"log", "--format=%s"}), "from other\nfirst\n");

  // With an upstream, the bare "push", "origin" now works; an explicit remote is used as given.
  commit_file("c.txt", "c", "third");
  EXPECT_EQ(git_push({{"remote", "origin"}})["success"], true);
  EXPECT_EQ(test::git(bare, {"log", "-1", "--format=%s", "main"}), "third\n");
  json unknown = git_pull({{"remote", "nowhere"}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("nowhere"), std::string::npos);
}

// Each value begins with '-' and would act as an option that runs touch. The tools refuse it with
// nothing but an "error" key, and since the marker never appears, no command ran.
TEST_F(GitToolsTest, PushAndPullRefuseOptionsInPlaceOfNames) {
  fs::path marker = dir_.path() / "ran";
  std::string cmd = "--receive-pack=touch '" + marker.string() + "'";
  const json refused[] = {
      git_push({{"remote", cmd}}),
      git_push({{"branch", "--exec=touch '" + marker.string() + "'"}}),
      git_pull({{"remote", "--upload-pack=touch '" + marker.string() + "'"}}),
  };
  for (const json& r : refused) {
    EXPECT_EQ(r.size(), 1u) << r;
    EXPECT_TRUE(r.contains("error")) << r;
  }
  EXPECT_EQ(refused[0]["error"], "Invalid remote '" + cmd + "': it must not begin with '-'");
  EXPECT_FALSE(fs::exists(marker));
}

// A diff of one 200 KiB line is cut to its first 10000 characters, and the "...(truncated)" marker
// is added after them.
TEST_F(GitToolsTest, LargeOutputIsCut) {
  commit_file("big.txt", "", "empty");
  dir_.write("work/big.txt", std::string(200 * 1024, 'z') + "\n");
  json r = git_diff(json::object());
  ASSERT_EQ(r["success"], true);
  std::string out = r["output"];
  EXPECT_EQ(out.size(), 10000u + std::string("...(truncated)").size());
  EXPECT_TRUE(out.starts_with("diff --git a/big.txt b/big.txt"));
  EXPECT_TRUE(out.ends_with("zzz...(truncated)"));
}

// The '#' turns whatever git appends to the configured command into a shell comment, so the
// command only sleeps for 3 s, which is longer than the 1 s limit set below. The old limit is
// restored afterwards.
TEST_F(GitToolsTest, TimeOutKillsGit) {
  // A local remote whose upload-pack never answers keeps git waiting for its peer.
  git_ok({"config", "remote.slow.url", (dir_.path() / "work").string()});
  git_ok({"config", "remote.slow.uploadpack", "sleep 3 #"});
  std::uint64_t old = config::command_timeout_secs();
  config::set_command_timeout_secs(1);
  EXPECT_EQ(git_pull({{"remote", "slow"}}), json({{"error", "Command timed out after 1s"}}));
  config::set_command_timeout_secs(old);
}

// PATH names a folder that has no git in it, so starting git fails and the OS error text is the
// only key in the reply.
TEST_F(GitToolsTest, MissingGitProgram) {
  test::ScopedEnv path("PATH", dir_.str().c_str());
  json r = git_status(json::object());
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r["error"], "Failed to run git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qh::tools
