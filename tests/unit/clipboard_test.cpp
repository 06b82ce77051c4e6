#include "tui/commands/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;

// Fake clipboard programs in a folder that is the whole search path. Each records its arguments
// and what it read next to itself.
class ClipboardTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }

  // `body` runs after the arguments are recorded; "$OUT" is where the program may put its input.
  void fake(const std::string& name, const std::string& body) {
    const std::string out = (dir_.path() / name).string();
    dir_.write_executable("bin/" + name, "#!/bin/sh\nOUT='" + out + ".in'\nprintf '%s' \"$*\" > '" + out +
                                             ".args'\n" + body + "\n");
  }
  bool ran(const std::string& name) const { return fs::exists(dir_.path() / (name + ".args")); }
  std::string args(const std::string& name) const { return test::read_file(dir_.path() / (name + ".args")); }
  std::string input(const std::string& name) const { return test::read_file(dir_.path() / (name + ".in")); }

  test::TempDir dir_;
  bool made_ = fs::create_directories(dir_.path() / "bin");
  test::ScopedEnv path_{"PATH", bin().c_str()};
};

TEST_F(ClipboardTest, NoProgramAtAll) {
  auto r = copy_to_clipboard("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No clipboard tool found. Install xclip, xsel, or wl-copy.");
}

TEST_F(ClipboardTest, FailingThenMissingThenOneThatWaitsForItsInput) {
  fake("xclip", "/bin/cat > \"$OUT\"; exit 1");
  fake("wl-copy", "/bin/cat > \"$OUT\"");  // ends only once its input is closed
  const std::string text = "caf\xc3\xa9\nline two";
  ASSERT_TRUE(copy_to_clipboard(text).ok());
  EXPECT_EQ(args("xclip"), "-selection clipboard");
  EXPECT_EQ(input("xclip"), text);
  EXPECT_EQ(args("wl-copy"), "");
  EXPECT_EQ(input("wl-copy"), text);
}

TEST_F(ClipboardTest, FirstSuccessEndsTheSearch) {
  fake("xclip", "exit 7");
  fake("xsel", "/bin/cat > \"$OUT\"");
  fake("wl-copy", "/bin/cat > \"$OUT\"");
  ASSERT_TRUE(copy_to_clipboard("t").ok());
  EXPECT_TRUE(ran("xclip"));
  EXPECT_EQ(args("xsel"), "--clipboard --input");
  EXPECT_EQ(input("xsel"), "t");
  EXPECT_FALSE(ran("wl-copy"));
}

TEST_F(ClipboardTest, ProgramThatStopsReadingIsGivenUp) {
  // More than a pipe holds: the write fails once xclip has gone, without ending the test process.
  fake("xclip", "exit 0");
  fake("wl-copy", "/bin/cat > \"$OUT\"");
  const std::string text(1 << 20, 'x');
  ASSERT_TRUE(copy_to_clipboard(text).ok());
  EXPECT_TRUE(ran("xclip"));
  EXPECT_EQ(input("wl-copy"), text);
}

TEST_F(ClipboardTest, AllFailing) {
  fake("xclip", "exit 1");
  fake("xsel", "exit 1");
  fake("wl-copy", "kill -9 $$");
  auto r = copy_to_clipboard("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "xclip: exited with status 1; xsel: exited with status 1; wl-copy: ended by a signal");
  EXPECT_TRUE(ran("wl-copy"));
}

TEST_F(ClipboardTest, AFailureNamesTheProgramsFoundAndWhyTheyFailed) {
  struct Case {
    const char* name;
    std::string xclip;  // the body of a fake xclip; empty: not installed
    std::string xsel;   // the same for xsel; wl-copy is never installed
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no display", "echo \"Error: Can't open display: (null)\" >&2; exit 1", "",
       "xclip: Error: Can't open display: (null)"},
      {"the first line that says something", "printf '\\n  \\nfirst\\nsecond\\n' >&2; exit 1", "",
       "xclip: first"},
      {"one cannot be started, the next one fails", "!", "echo 'no X here' >&2; exit 2",
       "xclip: Permission denied (os error 13); xsel: no X here"},
      {"stops reading at once", "exec 0<&-; echo 'closed' >&2; exit 0", "", "xclip: closed"},
      // Ended before taking the text: the write's broken pipe is only a consequence.
      {"fails without reading", "exit 3", "", "xclip: exited with status 3"},
      {"killed without reading", "kill -9 $$", "", "xclip: ended by a signal"},
      {"claims success without reading", "exit 0", "", "xclip: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::create_directories(bin());
    if (c.xclip == "!") {
      dir_.write("bin/xclip", "#!/bin/sh\nexit 0\n");  // not executable
    } else if (!c.xclip.empty()) {
      fake("xclip", c.xclip);
    }
    if (!c.xsel.empty()) fake("xsel", c.xsel);
    auto r = copy_to_clipboard(std::string(1 << 20, 'x'));  // more than a pipe holds
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ClipboardTest, WhatAProgramLeavesServingTheSelectionStaysAndDoesNotHoldTheCopyUp) {
  // Like xclip: the program ends once a background copy of itself, which keeps its error output
  // open, holds the text.
  const std::string pid_file = (dir_.path() / "server").string();
  fake("xclip", "/bin/cat > \"$OUT\"; /bin/sleep 1007 & echo $! > '" + pid_file + "'");
  ASSERT_TRUE(copy_to_clipboard("kept").ok());
  EXPECT_EQ(input("xclip"), "kept");
  const pid_t server = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(::kill(server, 0), 0) << "the program's server was stopped";
  ::kill(server, SIGKILL);
}

TEST_F(ClipboardTest, AProgramThatHangsIsStoppedAtTheBound) {
  // Neither reads its input nor ends; it is asked to end, and what ignores that is killed.
  const std::string pid_file = (dir_.path() / "sleeper").string();
  fake("xclip", "trap '' TERM; /bin/sleep 1008 & echo $! > '" + pid_file + "'; wait");
  auto r = copy_to_clipboard(std::string(1 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "xclip: Command timed out after 3s");
  EXPECT_TRUE(test::ends_within(std::stoi(test::read_file(pid_file)), std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qh::tui
