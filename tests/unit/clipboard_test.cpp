#include "tui/commands/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  EXPECT_EQ(r.error(), "No clipboard tool found. Install xclip, xsel, or wl-copy.");
  EXPECT_TRUE(ran("wl-copy"));
}

}  // namespace
}  // namespace qh::tui
