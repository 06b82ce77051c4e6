/*
 * Checks the default system prompt, which is built from the command timeout setting, the current
 * directory, the git state of its work tree and any instruction files. Each test gets a fresh work
 * directory and a fresh home that XDG_CONFIG_HOME points at, so a user instruction file exists
 * only when a test writes one. GIT_CEILING_DIRECTORIES keeps git from finding a repository above
 * the work directory. expected_prompt rebuilds the whole prompt so one test can compare it byte
 * for byte, while the other tests search for pieces of it.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/git.h"
#include "support/temp_dir.h"

namespace qh::config {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Rebuilds the full prompt for a directory with no instruction files. git_line goes right after
// the working-directory line and must carry its own newline. With an empty git_line, the result
// has a blank line before the rules, because "\n" + "" + "\n## Rules" gives two newlines.
std::string expected_prompt(const std::string& cwd, const std::string& git_line, int timeout) {
  return "You are QuillHarbour, a friendly coding assistant. Be concise, use emojis, celebrate wins.\n\n"
         "Working directory: " + cwd + "\n" + git_line +
         "\n## Rules\n"
         "- ALWAYS use tools \xe2\x80\x94 don't just describe what to do. Read files before editing.\n"
         "- Use edit_file for changes (not write_file). Use grep_search/find_files to explore.\n"
         "- run_command has a " + std::to_string(timeout) + "s timeout. Use MCP tools (e.g. context7) for library docs.\n"
         "- IMPORTANT: Before creating or modifying files, ALWAYS create a todo list first using "
         "todo_update(action:\"add\") for each step. Mark tasks as started (action:\"start\") when you begin, "
         "and done (action:\"done\") when complete. This keeps the user informed of progress.\n"
         "- Ask before ambiguous or destructive actions. Summarize when done.";
}

class SystemPrompt : public ::testing::Test {
 protected:
  TempDir home;  // config dir lives here, so no user file unless a test writes one
  TempDir work;
  // Fields are built in declaration order, so home and work exist before the environment overrides
  // that use their paths, and the working directory is switched last.
  ScopedEnv xdg{"XDG_CONFIG_HOME", home.str().c_str()};
  // Git stops searching at the parent of work, so a test that never calls init_repo sees a plain
  // directory even if the temporary area lies inside some repository.
  ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", std::filesystem::path(work.path()).parent_path().c_str()};
  // Fixed author and committer identities let the commit in init_repo succeed without any git
  // identity set up for the user.
  ScopedEnv name{"GIT_AUTHOR_NAME", "t"}, mail{"GIT_AUTHOR_EMAIL", "t@e"};
  ScopedEnv cname{"GIT_COMMITTER_NAME", "t"}, cmail{"GIT_COMMITTER_EMAIL", "t@e"};
  ScopedCwd cwd{work.path()};

  // Leaves a repository on branch main with one committed file and a clean tree.
  void init_repo() {
    test::git(work.path(), {"init", "-q", "-b", "main"});
    work.write("base.txt", "x");
    test::git(work.path(), {"add", "base.txt"});
    test::git(work.path(), {"commit", "-q", "-m", "init"});
  }
};

TEST_F(SystemPrompt, TemplateAndPlainDirectory) {
  set_command_timeout_secs(60);
  EXPECT_EQ(default_system_prompt(), expected_prompt(work.str(), "", 60));
  set_command_timeout_secs(120);
  EXPECT_NE(default_system_prompt().find("run_command has a 120s timeout"), std::string::npos);
  // Puts the timeout back to 60, the value the other tests' expected prompts are built with.
  set_command_timeout_secs(60);
}

TEST_F(SystemPrompt, GitLineFollowsTheWorkTree) {
  init_repo();
  EXPECT_EQ(default_system_prompt(), expected_prompt(work.str(), "Git: main | clean\n", 60));

  for (int i = 0; i < 12; ++i) work.write("f" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i), "y");
  std::string line = "Git: main | ";
  for (int i = 0; i < 10; ++i) line += std::string(i ? ", " : "") + "?? f" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i);
  EXPECT_NE(default_system_prompt().find(line + " (+2 more)\n"), std::string::npos) << default_system_prompt();

  // Deleting the files and then detaching HEAD leaves a clean tree with no branch name, which
  // appears as an empty name before the bar.
  for (int i = 0; i < 12; ++i) std::filesystem::remove(work.path() / ("f" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i)));
  test::git(work.path(), {"checkout", "-q", "--detach"});
  EXPECT_NE(default_system_prompt().find("\nGit:  | clean\n"), std::string::npos);
}

TEST_F(SystemPrompt, InstructionSectionsInOrderFromTheTopLevel) {
  init_repo();
  home.write("quillharbour/AGENTS.md", "user rules");
  work.write("AGENTS.md", "agents rules\n");
  work.write("CLAUDE.md", "claude rules");
  work.write("sub/AGENTS.md", "not this one");
  // Working from sub shows that project instruction files come from the repository's top level,
  // not from the current directory: the file in sub must not appear.
  ScopedCwd sub(work.path() / "sub");
  std::string p = default_system_prompt();
  // Expected order: the user file from the config home, then the top-level AGENTS.md, then the
  // second top-level file. The extra blank line after the AGENTS.md section is that file's own
  // trailing newline, which is kept.
  std::string tail = "\n\n## Project Instructions\n### User Instructions (" + home.str() + "/quillharbour/AGENTS.md)\nuser rules\n\n"
                     "### AGENTS.md (" + work.str() + "/AGENTS.md)\nagents rules\n\n\n"
                     "### CLAUDE.md (" + work.str() + "/CLAUDE.md)\nclaude rules";
  ASSERT_GE(p.size(), tail.size());
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail) << p;
}

TEST_F(SystemPrompt, BlankFilesAddNothingAndLongOnesAreCut) {
  // A file holding only spaces, tabs and newlines adds no section and no heading.
  work.write("AGENTS.md", " \n\t \n");
  EXPECT_EQ(default_system_prompt().find("Project Instructions"), std::string::npos);

  // 7999 ASCII bytes then a 3-byte character straddling byte 8000.
  std::string big(7999, 'a');
  big += "\xe2\x82\xac";
  big += std::string(9000 - big.size(), 'b');
  work.write("CLAUDE.md", big);
  std::string p = default_system_prompt();
  // The 8000-byte cut would split the three-byte character that starts at byte 7999, so the cut
  // falls back to before it. Only the 7999 a's remain, followed by a note giving the full
  // 9000-byte size.
  std::string expected_tail = std::string(7999, 'a') + "...\n(truncated, 9000 bytes total)";
  EXPECT_EQ(p.substr(p.size() - expected_tail.size()), expected_tail);
  // Text of exactly 8000 bytes is at the limit and comes back unchanged.
  EXPECT_EQ(truncate_instructions(std::string(8000, 'x')), std::string(8000, 'x'));
}

}  // namespace
}  // namespace qh::config
