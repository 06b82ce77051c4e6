/*
 * Tests the core filesystem helpers directly through result objects whose error() carries the OS
 * message with its errno number. Reads must take only regular files, following links, and never
 * wait on a FIFO or an endless device. file_stamp must change when the file does, and
 * atomic_write_file must replace the file at the end of any link chain, keep its mode and leave no
 * temporary behind. home_dir, current_dir and create_directories are checked against the
 * environment, raw path bytes and the system's own errors.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fifo_trap.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

namespace fs = std::filesystem;
using qh::test::names_in;
using qh::test::read_file;
using qh::test::ScopedCwd;
using qh::test::ScopedEnv;
using qh::test::TempDir;

// Returns the permission bits including setuid, setgid and sticky, without the file type; a failed
// stat records a test failure and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Fs, PathTextReplacesInvalidBytes) {
  // Valid UTF-8 passes unchanged, while each of the two invalid bytes becomes its own three-byte
  // replacement sequence.
  EXPECT_EQ(path_text("/w/a\xC3\xA9.txt"), "/w/a\xC3\xA9.txt");
  EXPECT_EQ(path_text("/w/a\xFF\xC3.txt"), "/w/a\xEF\xBF\xBD\xEF\xBF\xBD.txt");
}

TEST(Fs, ReadFileBytes) {
  TempDir dir;
  // The explicit length 6 keeps the embedded NUL; the bytes come back raw, with no line-ending or
  // encoding change.
  const std::string bytes("a\0b\xFF\r\n", 6);
  auto got = read_file_bytes(dir.write("f.bin", bytes));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, bytes);

  auto missing = read_file_bytes(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto folder = read_file_bytes(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(Fs, ReadFileBytesTakesOnlyRegularFilesWithoutWaiting) {
  TempDir dir;
  qh::test::FifoTrap trap;
  const fs::path fifo = trap.make(dir.path() / "fifo");
  fs::create_symlink(fifo, dir.path() / "to_fifo");
  fs::create_symlink("/dev/zero", dir.path() / "to_zero");  // would never end
  const fs::path socket_path = dir.path() / "sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Each of these is refused with NOT_REGULAR_FILE, including /dev/null and a bound socket; a
  // success maps to 'read' so it shows up as a mismatch.
  for (const fs::path& p : {fifo, dir.path() / "to_fifo", dir.path() / "to_zero", socket_path, fs::path("/dev/null")}) {
    auto bytes = read_file_bytes(p);
    EXPECT_EQ(bytes.ok() ? std::string("read") : bytes.error(), NOT_REGULAR_FILE) << p;
    EXPECT_FALSE(read_text_file(p).ok()) << p;
  }
  ::close(sock);
  // A regular file reached through a link still reads.
  fs::create_symlink(dir.write("real", "abc"), dir.path() / "to_real");
  auto linked = read_text_file(dir.path() / "to_real");
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(*linked, "abc");
}

TEST(Fs, FileStampTellsVersionsApart) {
  TempDir dir;
  const fs::path p = dir.write("config.json", "v1");
  auto first = file_stamp(p);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size, 2u);
  EXPECT_EQ(*file_stamp(p), *first) << "reading the stamp changes nothing";

  fs::create_symlink(p, dir.path() / "link");
  EXPECT_EQ(*file_stamp(dir.path() / "link"), *first) << "links are followed";

  ASSERT_TRUE(write_file_in_place(p, "v1!").ok());
  auto grown = file_stamp(p);
  EXPECT_NE(*grown, *first);
  // An in-place write keeps the inode, but the stamp still changes.
  EXPECT_EQ(grown->inode, first->inode);

  ASSERT_TRUE(atomic_write_file(p, "v3!").ok());
  auto replaced = file_stamp(p);
  // 'v3!' has the same size as 'v1!', so only the new inode from the atomic replace separates the
  // stamps.
  EXPECT_NE(replaced->inode, grown->inode) << "same size, new file";

  auto missing = file_stamp(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Fs, ReadFileBoundedStopsOneByteAfterTheLimit) {
  TempDir dir;
  const auto file = dir.write("f.bin", "0123456789");
  // The read returns at most limit + 1 bytes, so a caller can see the file was longer: limit 4
  // gives '01234', limit 0 gives '0', and limit 9 on this 10-byte file already gives all of it.
  for (const auto& [limit, want] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "0"}, {4, "01234"}, {9, "0123456789"}, {10, "0123456789"}, {100, "0123456789"}}) {
    auto got = read_file_bounded(file, limit);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want) << limit;
  }
  auto missing = read_file_bounded(dir.path() / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Fs, AtomicWriteCreatesAndReplacesKeepingMode) {
  TempDir dir;
  const fs::path p = dir.path() / "config.json";
  ASSERT_TRUE(atomic_write_file(p, "first").ok());
  EXPECT_EQ(read_file(p), "first");

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const std::string big(300000, 'x');
  // The 300000-byte content must keep the 0640 mode and leave only config.json in the folder.
  auto r = atomic_write_file(p, big);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(p), big);
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"config.json"});  // no temporary left

  ASSERT_TRUE(atomic_write_file(p, "").ok());
  EXPECT_EQ(read_file(p), "");
}

TEST(Fs, AtomicWriteThroughLinksReplacesTheFinalTarget) {
  TempDir dir;
  const fs::path real = dir.write("data/real.txt", "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // link1 -> link2 (absolute) -> data/real.txt (relative to link2's folder)
  fs::create_directory(dir.path() / "links");
  // link2's relative target is resolved from links/, not from the folder of link1.
  fs::create_symlink("../data/real.txt", dir.path() / "links/link2");
  fs::create_symlink(dir.path() / "links/link2", dir.path() / "link1");

  auto r = atomic_write_file(dir.path() / "link1", "new");
  ASSERT_TRUE(r.ok()) << r.error();
  // Both links survive as links; the write lands in real.txt with its 0600 mode and no leftover
  // temporary in data.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link1"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "links/link2"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(names_in(dir.path() / "data"), std::set<std::string>{"real.txt"});

  // A dangling link gets its target created.
  fs::create_symlink("made.txt", dir.path() / "dangling");
  // The dangling link's relative target is created beside the link.
  ASSERT_TRUE(atomic_write_file(dir.path() / "dangling", "hi").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
  EXPECT_EQ(read_file(dir.path() / "made.txt"), "hi");
}

TEST(Fs, AtomicWriteFailuresLeaveNothingBehind) {
  TempDir dir;
  // atomic_write_file does not create a missing parent folder; it fails with the OS error.
  auto no_parent = atomic_write_file(dir.path() / "missing/x.txt", "data");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "No such file or directory (os error 2)");

  // The rename over a folder fails after the temporary file was written: it must be removed.
  fs::create_directory(dir.path() / "sub");
  auto over_dir = atomic_write_file(dir.path() / "sub", "data");
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"sub"});

  fs::create_symlink("loop_b", dir.path() / "loop_a");
  fs::create_symlink("loop_a", dir.path() / "loop_b");
  // Two links pointing at each other fail with the loop error instead of recursing.
  auto loop = atomic_write_file(dir.path() / "loop_a", "data");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "Too many levels of symbolic links (os error 40)");
}

TEST(Fs, HomeDirPrefersNonEmptyHome) {
  std::string account;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) account = pw->pw_dir;
  {
    // A non-empty HOME wins; an empty or unset HOME falls back to the password database entry for
    // the current user.
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_dir(), "/home/someone");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(home_dir(), account);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(home_dir(), account);
  }
}

TEST(Fs, CurrentDirKeepsRawBytes) {
  TempDir dir;
  const fs::path odd = dir.path() / "odd\xFF";
  fs::create_directory(odd);
  ScopedCwd cwd(odd);
  // The path comes back with its raw bytes, the invalid 0xFF byte included, not replaced as
  // path_text would do.
  EXPECT_EQ(current_dir().native(), odd.native());
}

TEST(Fs, CreateDirectoriesMakesEveryLevelAndAcceptsExistingOnes) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // Doubled and trailing slashes, relative paths, a '..' step and '.' are all accepted, and a
  // second call on an existing folder also succeeds.
  const std::vector<std::string> made = {dir.str() + "/a/b/c", dir.str() + "//x///y/", "rel/one", "rel/one/../two", "."};
  for (const auto& m : made) {
    EXPECT_TRUE(core::create_directories(m).ok()) << m;
    EXPECT_TRUE(fs::is_directory(m)) << m;
    EXPECT_TRUE(core::create_directories(m).ok()) << "again: " << m;
  }
  // Made folders give the owner full access.
  EXPECT_EQ(mode_of(dir.path() / "a" / "b") & 0700, 0700u);
}

TEST(Fs, CreateDirectoriesReportsTheSystemsOwnError) {
  TempDir dir;
  const auto file = dir.write("file", "x");
  fs::create_symlink("loop", dir.path() / "loop");
  fs::create_symlink("file", dir.path() / "to-file");
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {file, "File exists (os error 17)"},
      {dir.path() / "to-file", "File exists (os error 17)"},
      {file / "inner", "Not a directory (os error 20)"},
      {file / "inner" / "deeper", "Not a directory (os error 20)"},
      {dir.path() / "loop", "Too many levels of symbolic links (os error 40)"},
      {dir.path() / "loop" / "inner", "Too many levels of symbolic links (os error 40)"},
      {dir.path() / std::string(300, 'n'), "File name too long (os error 36)"},
  };
  // A file, or a link to one, in the target's place gives File exists; a file above it gives Not a
  // directory; a link loop, even above the target, gives the loop error; a 300-byte component is
  // too long.
  for (const auto& c : cases) {
    auto r = core::create_directories(c.target);
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
  }
}

}  // namespace
}  // namespace qh::core
