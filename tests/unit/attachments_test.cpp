/*
 * Tests expand_attachments, which returns the input text followed by one block for each "@path"
 * word that names a readable UTF-8 file, in word order. A "@path#range" word shows only the
 * numbered lines of a well-formed range; any other suffix attaches the whole file, cut at 8000
 * bytes on a character boundary. Invalid UTF-8 anywhere in a file gives a could-not-read note
 * instead, and words that name nothing readable add nothing. The fixture makes a fresh temporary
 * folder the current directory and writes a ten-line file there.
 */
#include "tui/app/attachments.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;

// Expected frame of one attachment: two newlines, a header and a footer both naming the label, and
// the body with no newline of its own at its end.
std::string block(const std::string& label, const std::string& body) {
  return "\n\n--- Contents of " + label + " ---\n" + body + "\n--- End of " + label + " ---";
}

std::string numbered(int first, int last, const std::string& stem = "line") {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    const std::string n = std::to_string(i);
    // Each number is right-aligned to width four, and wider numbers keep all their digits, e.g.
    // numbered(3, 4) gives "   3 line3\n   4 line4".
    out += std::string(n.size() < 4 ? 4 - n.size() : 0, ' ') + n + " " + stem + n;
  }
  return out;
}

// Files are named relative to the test's own folder, which is the current directory.
class AttachmentsTest : public ::testing::Test {
 protected:
  AttachmentsTest() {
    for (int i = 1; i <= 10; ++i) ten_ += "line" + std::to_string(i) + "\n";
    dir_.write("ten.txt", ten_);
  }

  test::TempDir dir_;
  // Members are built in declaration order, so the folder exists before cwd_ enters it, and cwd_
  // is destroyed before dir_.
  test::ScopedCwd cwd_{dir_.path()};
  std::string ten_;
};

TEST_F(AttachmentsTest, LineRanges) {
  const std::string whole = block("ten.txt", ten_);
  struct Case {
    std::string range;
    std::string want_block;
  };
  const std::vector<Case> cases = {
      {"3", block("ten.txt#L3-L3", numbered(3, 3))},
      {"2-100", block("ten.txt#L2-L100", numbered(2, 10))},
      {"11-20", block("ten.txt#L11-L20", "")},
      {"10-10", block("ten.txt#L10-L10", numbered(10, 10))},
      {"+3", block("ten.txt#L3-L3", numbered(3, 3))},
      {"+3-+4", block("ten.txt#L3-L4", numbered(3, 4))},
      {"03-4", block("ten.txt#L3-L4", numbered(3, 4))},
      {"18446744073709551615", block("ten.txt#L18446744073709551615-L18446744073709551615", "")},
      // Anything else attaches the whole file under the path alone.
      {"0-3", whole},
      {"3-2", whole},
      {"x", whole},
      {"", whole},
      {"+", whole},
      {"++3", whole},
      {"-3", whole},
      {"3-", whole},
      {"1-2-3", whole},
      {"18446744073709551616", whole},
      {"1-18446744073709551616", whole},
  };
  for (const auto& c : cases) {
    const std::string text = "look @ten.txt#" + c.range;
    EXPECT_EQ(expand_attachments(text), text + c.want_block) << c.range;
  }
}

TEST_F(AttachmentsTest, WideLineNumbersAreNotCut) {
  std::string lines;
  for (int i = 1; i <= 10001; ++i) lines += "x" + std::to_string(i) + "\n";
  dir_.write("long.txt", lines);
  EXPECT_EQ(expand_attachments("@long.txt#9999-10001"),
            "@long.txt#9999-10001" + block("long.txt#L9999-L10001", numbered(9999, 10001, "x")));
}

// The whole-file block keeps every byte as written; only the numbered lines of a range drop
// carriage returns.
TEST_F(AttachmentsTest, CarriageReturnsGoOnlyFromRangeLines) {
  dir_.write("crlf.txt", "a\r\nb\r\r\nc\r");
  EXPECT_EQ(expand_attachments("@crlf.txt"), "@crlf.txt" + block("crlf.txt", "a\r\nb\r\r\nc\r"));
  // One "\r" before each "\n" goes; a final "\r" without "\n" stays.
  EXPECT_EQ(expand_attachments("@crlf.txt#1-3"),
            "@crlf.txt#1-3" + block("crlf.txt#L1-L3", "   1 a\n   2 b\r\n   3 c\r"));
}

TEST_F(AttachmentsTest, WholeFilesAreCutAtEightThousandBytesOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
  struct Case {
    std::string name, content, want_body;
  };
  // Exactly 8000 bytes fits uncut; above that the body is cut and a note gives the full size, and
  // when byte 8000 falls inside a two-byte character the cut moves back to 7999 so no character is
  // split.
  const std::vector<Case> cases = {
      {"8000 bytes", std::string(8000, 'a'), std::string(8000, 'a')},
      {"8001 bytes", std::string(8001, 'a'), std::string(8000, 'a') + "...\n(truncated, 8001 bytes total)"},
      {"byte 8000 inside a character", std::string(7999, 'a') + e_acute,
       std::string(7999, 'a') + "...\n(truncated, 8001 bytes total)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    dir_.write("f.txt", c.content);
    EXPECT_EQ(expand_attachments("@f.txt"), "@f.txt" + block("f.txt", c.want_body)) << c.name;
  }

  // Three-byte characters across every chunk boundary a reader might use: still valid, and the
  // cut falls after 2666 whole characters.
  std::string euros;
  // 400000 three-byte characters make 1200000 bytes; the cut at 2666 characters keeps 7998 bytes.
  for (int i = 0; i < 400000; ++i) euros += euro;
  dir_.write("euros.txt", euros);
  EXPECT_EQ(expand_attachments("@euros.txt"),
            "@euros.txt" + block("euros.txt", euros.substr(0, 7998) + "...\n(truncated, 1200000 bytes total)"));
}

// An invalid byte anywhere replaces the block with the note, while the word itself stays in the
// text.
TEST_F(AttachmentsTest, FilesThatAreNotUtf8CannotBeRead) {
  const std::string unreadable = "\n\n[Could not read file: bad.txt]";
  struct Case {
    std::string name, content, word;
  };
  const std::vector<Case> cases = {
      {"invalid byte at the start", "\xFFhello\n", "@bad.txt"},
      // The check covers the whole file, not only what the block shows.
      {"invalid byte past the cut", std::string(100000, 'a') + "\xC0\x80", "@bad.txt"},
      {"invalid byte past the range", "one\ntwo\n" + std::string(70000, 'z') + "\xFF", "@bad.txt#1"},
      {"ends inside a character", "caf\xC3", "@bad.txt"},
  };
  for (const auto& c : cases) {
    dir_.write("bad.txt", c.content);
    EXPECT_EQ(expand_attachments(c.word), c.word + unreadable) << c.name;
  }
}

TEST_F(AttachmentsTest, WhichWordsAttach) {
  fs::create_directories(dir_.path() / "folder");
  fs::create_symlink("ten.txt", dir_.path() / "link.txt");
  const std::string absolute = "@" + (dir_.path() / "ten.txt").string();
  struct Case {
    std::string name, text, want_blocks;
  };
  // Absolute paths, an "@" with no path or inside a word, missing files and folders add no block.
  // A symbolic link is followed but labelled by its own name, the label keeps "./", and U+3000
  // separates words like ASCII white space.
  const std::vector<Case> cases = {
      {"at alone", "see @ here", ""},
      {"absolute path", "see " + absolute, ""},
      {"at inside a word", "mail me@ten.txt", ""},
      {"missing file", "@nope.txt", ""},
      {"directory", "@folder", ""},
      {"directory with a range", "@folder#1-2", ""},
      {"symbolic link followed", "@link.txt#1", block("link.txt#L1-L1", numbered(1, 1))},
      {"same file twice, in word order", "@ten.txt#2 and @ten.txt#1",
       block("ten.txt#L2-L2", numbered(2, 2)) + block("ten.txt#L1-L1", numbered(1, 1))},
      {"words split at any white space", "look\xE3\x80\x80@ten.txt#4\n@ten.txt#5",
       block("ten.txt#L4-L4", numbered(4, 4)) + block("ten.txt#L5-L5", numbered(5, 5))},
      {"relative path with folders", "@./ten.txt#6", block("./ten.txt#L6-L6", numbered(6, 6))},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_attachments(c.text), c.text + c.want_blocks) << c.name;
}

// Lets the data segment grow by at most `headroom` bytes beyond what the process holds now.
void limit_memory_growth(std::size_t headroom) {
  // Reads VmData, the data segment size in KiB, from /proc/self/status and sets both soft and hard
  // RLIMIT_DATA to that plus headroom; if the field is missing or setrlimit fails the process
  // exits with 3, so the death test fails instead of running without a limit.
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmData:") {
      status >> kib;
      break;
    }
  }
  const rlim_t limit = static_cast<rlim_t>(kib) * 1024 + headroom;
  const rlimit r{limit, limit};
  if (kib == 0 || setrlimit(RLIMIT_DATA, &r) != 0) std::_Exit(3);
}

TEST_F(AttachmentsTest, LargeFileIsReadWithoutLoadingItWhole) {
  // A 96 MiB file against 24 MiB of allowed growth means neither the whole-file nor the range read
  // can hold the file in memory.
  constexpr std::uintmax_t kSize = 96u << 20;
  dir_.write("big.log", "alpha\nbeta\n");
  fs::resize_file(dir_.path() / "big.log", kSize);  // the rest reads as NUL bytes, valid UTF-8
  // The 11 written bytes plus 7989 NUL bytes fill the 8000-byte cut.
  const std::string want_whole =
      "@big.log" + block("big.log", "alpha\nbeta\n" + std::string(8000 - 11, '\0') + "...\n(truncated, " +
                                        std::to_string(kSize) + " bytes total)");
  const std::string want_range = "@big.log#2" + block("big.log#L2-L2", "   2 beta");

  // The threadsafe style re-executes the test binary for the child, so the memory limit stays in
  // that process and its exit code alone decides the result.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_memory_growth(24u << 20);
        const bool same = expand_attachments("@big.log") == want_whole && expand_attachments("@big.log#2") == want_range;
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qh::tui
