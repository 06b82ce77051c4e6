/*
 * Drives the file tools (read_file, write_file, edit_file, list_directory and the *_after_guard
 * variants) with JSON argument objects and compares the exact JSON each returns, on success and on
 * failure. Every test builds its files in a TempDir, and many point HOME or the working folder
 * into that tree with ScopedEnv and ScopedCwd, so the protected-path guard judges ~/.ssh and
 * ~/.bashrc there and not in the real home. The tests fix orderings a change must keep: the write
 * size limit is checked before the guard and before any folder is made, and the guard judges the
 * path after links and '..' are resolved. The after_guard variants take a callback that runs
 * between the guard and the write, and the race test uses it to swap links in.
 */
#include "tools/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/temp_dir.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qh::test::names_in;
using qh::test::read_file;
using qh::test::ScopedCwd;
using qh::test::ScopedEnv;
using qh::test::TempDir;
namespace tools = qh::tools;

namespace {

// Builds the object-shaped argument a tool receives from key/value pairs; a repeated key keeps its
// last value because each assignment overwrites the previous one.
json args_for(std::initializer_list<std::pair<const char*, json>> kv) {
  json out = json::object();
  for (const auto& [k, v] : kv) out[k] = v;
  return out;
}

}  // namespace

// Fifty thousand bytes is the read limit: a file of exactly that size comes back whole with only
// content and path, while one byte more adds total_bytes and truncated.
TEST(ReadFile, ReturnsContentAndCutsAtFiftyThousandBytes) {
  TempDir dir;
  auto exact = dir.write("exact.txt", std::string(50000, 'x'));
  auto over = dir.write("over.txt", std::string(50001, 'y'));
  // "é" occupies bytes 49999 and 50000, so the cut falls before it.
  auto split = dir.write("split.txt", std::string(49999, 'z') + "\xC3\xA9" + "tail");

  json r = tools::read_file(args_for({{"path", exact.string()}}));
  EXPECT_EQ(r, (json{{"content", std::string(50000, 'x')}, {"path", exact.string()}}));

  r = tools::read_file(args_for({{"path", over.string()}}));
  // nlohmann::json keeps object keys sorted, so comparing dump() text fixes the exact key set and
  // every value at once.
  EXPECT_EQ(r.dump(), json({{"content", std::string(50000, 'y')}, {"path", over.string()},
                            {"total_bytes", 50001}, {"truncated", true}})
                          .dump());
  // rfind with position 0 is a starts-with check: the serialised result must open with the content
  // key.
  EXPECT_EQ(r.dump().rfind("{\"content\":", 0), 0u);

  // The cut backs off to a whole character: only 49999 bytes come back instead of 50000, while
  // total_bytes still counts the whole file, 49999 + 2 + 4 = 50005.
  r = tools::read_file(args_for({{"path", split.string()}}));
  EXPECT_EQ(r["content"], std::string(49999, 'z'));
  EXPECT_EQ(r["total_bytes"], 50005u);
  EXPECT_EQ(r["truncated"], true);
}

// Read failures echo the path as given and append the OS message with its errno number, or a fixed
// text when the bytes are not valid UTF-8.
TEST(ReadFile, FailuresNameThePathAndTheError) {
  TempDir dir;
  auto bad = dir.write("bad.txt", "ok\xFF\xFE");
  const std::string d = dir.str();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {d + "/missing.txt", "Failed to read " + d + "/missing.txt: No such file or directory (os error 2)"},
      {d, "Failed to read " + d + ": Is a directory (os error 21)"},
      {bad.string(), "Failed to read " + bad.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::read_file(args_for({{"path", c.path}})), (json{{"error", c.error}})) << c.path;
  // Null arguments, an array and a numeric path all give the same error, so the path must be
  // present and must be a string.
  for (const json& args : {json(), json::array({"x"}), json{{"path", 3}}})
    EXPECT_EQ(tools::read_file(args), (json{{"error", "Missing 'path' argument"}})) << args.dump();
}

// A relative path is reported joined onto the current folder with its '..' left in place, yet the
// file it names is still read.
TEST(ReadFile, RelativePathIsShownJoinedButNotNormalised) {
  TempDir dir;
  dir.write("src/a.rs", "fn main() {}\n");
  ScopedCwd cwd(dir.path());
  json r = tools::read_file(args_for({{"path", "src/../src/a.rs"}}));
  EXPECT_EQ(r["path"], fs::current_path().string() + "/src/../src/a.rs");
  EXPECT_EQ(r["content"], "fn main() {}\n");
}

// The missing parent folders one and two are made; bytes_written counts bytes, so 'héllo\n'
// reports 7 because é takes two bytes in UTF-8.
TEST(WriteFile, WritesCreatingFoldersAndReportsBytes) {
  TempDir dir;
  auto target = dir.path() / "one" / "two" / "new.txt";
  json r = tools::write_file(args_for({{"path", target.string()}, {"content", "héllo\n"}}));
  EXPECT_EQ(r.dump(), json({{"bytes_written", 7}, {"path", target.string()}, {"success", true}}).dump());
  EXPECT_EQ(read_file(target), "héllo\n");

  // Replacing keeps the file's permissions.
  ::chmod(target.c_str(), 0640);
  // Writing empty content truncates the file to zero bytes, and the 0640 mode set just above must
  // survive the replacement.
  r = tools::write_file(args_for({{"path", target.string()}, {"content", ""}}));
  EXPECT_EQ(r["bytes_written"], 0u);
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Five million bytes is the write limit; one byte more is refused before anything reaches the
// disk, so not even the parent folder sub is created.
TEST(WriteFile, SizeLimitComesFirstAndCreatesNothing) {
  TempDir dir;
  auto target = dir.path() / "sub" / "big.txt";
  json r = tools::write_file(args_for({{"path", target.string()}, {"content", std::string(5000001, 'a')}}));
  EXPECT_EQ(r, (json{{"error",
                      "Content too large (5000001 bytes). Maximum write size is 5000000 bytes (5MB)."}}));
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
  // The limit applies before the guard.
  r = tools::write_file(args_for({{"path", "/etc/x"}, {"content", std::string(5000001, 'a')}}));
  EXPECT_EQ(r["error"].get<std::string>().rfind("Content too large", 0), 0u);

  // Content of exactly 5000000 bytes is accepted, and this call is the one that creates sub.
  r = tools::write_file(args_for({{"path", target.string()}, {"content", std::string(5000000, 'a')}}));
  EXPECT_EQ(r["bytes_written"], 5000000u);
}

TEST(WriteFile, FailureTexts) {
  TempDir dir;
  auto file = dir.write("file.txt", "x");
  const std::string d = dir.str();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "Missing 'path' argument"},
      {args_for({{"content", "x"}}), "Missing 'path' argument"},
      {args_for({{"path", d + "/a"}}), "Missing 'content' argument"},
      {args_for({{"path", "/tmp/../etc/qh-x"}, {"content", "x"}}), "Access denied: /etc/ is a protected path"},
      {args_for({{"path", d + "/file.txt/inner/x"}, {"content", "x"}}),
       "Failed to create directories: Not a directory (os error 20)"},
      {args_for({{"path", d + "/file.txt/x"}, {"content", "x"}}),
       "Failed to create directories: File exists (os error 17)"},
      {args_for({{"path", d}, {"content", "x"}}), "Failed to write " + d + ": Is a directory (os error 21)"},
      {args_for({{"path", d + "/" + std::string(300, 'n') + "/x"}, {"content", "x"}}),
       "Failed to create directories: File name too long (os error 36)"},
  };
  // /tmp/../etc is judged as /etc. A file standing where a folder is needed gives Not a directory
  // when deeper levels follow it, but File exists when the file is itself the target's parent; a
  // 300-byte name exceeds the per-component limit.
  for (const auto& c : cases) EXPECT_EQ(tools::write_file(c.args), (json{{"error", c.error}})) << c.args.dump();

  // A trailing slash names no file; only the folders above the target are created.
  EXPECT_EQ(tools::write_file(args_for({{"path", d + "/n1/n2/"}, {"content", "x"}})),
            (json{{"error", "Failed to write " + d + "/n1/n2/: Is a directory (os error 21)"}}));
  // n1 is made as a parent, but the trailing slash makes n2 the target name, and opening it as a
  // file fails with the folder error even though n2 does not exist.
  EXPECT_TRUE(fs::is_directory(dir.path() / "n1"));
  EXPECT_FALSE(fs::exists(dir.path() / "n1" / "n2"));
}

// The guard resolves links before judging: share points to /usr/share, so share/../../etc reaches
// /etc, whereas removing each '..' as text would give an etc folder beside the temporary one.
TEST(WriteFile, GuardFollowsLinksAndHome) {
  TempDir dir;
  // canonical removes any links in the temporary folder's own path, so HOME and the tested paths
  // match what the guard resolves.
  const fs::path t = fs::canonical(dir.path());
  fs::create_symlink("/usr/share", t / "share");
  fs::create_directories(t / "home" / ".ssh");
  ScopedEnv home("HOME", (t / "home").c_str());
  json r = tools::write_file(args_for({{"path", (t / "share/../../etc/qh-x").string()}, {"content", "x"}}));
  EXPECT_EQ(r, (json{{"error", "Access denied: /etc/ is a protected path"}}));
  r = tools::write_file(args_for({{"path", (t / "home/.ssh/authorized_keys").string()}, {"content", "x"}}));
  EXPECT_EQ(r, (json{{"error", "Access denied: modifying ~/.ssh is not allowed"}}));
  // A refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(t / "home/.ssh/authorized_keys"));
}

// A chain of folders with long names, far deeper than the kernel's path limit when written out,
// reached by short links: `root`/s leads to the middle, `mid`/m from there to the bottom, and
// `bottom`/up climbs back to `root`/home. The kernel follows "s/m/up/..." without trouble.
class DeepTree {
 public:
  // Seventeen levels of 251- or 252-byte names, split at LEVELS / 2 = 8, make the two link targets
  // together longer than PATH_MAX, which the constructor checks.
  static constexpr int LEVELS = 17;
  // Builds every folder and link through directory descriptors with mkdirat, openat and symlinkat,
  // since no path to the lower levels fits in PATH_MAX; fds_[0] is root, fds_[1] is deep and
  // fds_[1 + i] is level i.
  explicit DeepTree(const fs::path& root) {
    fds_.push_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    make_dir(fds_.back(), "deep");
    std::string first_half = "deep", second_half;
    for (int i = 1; i <= LEVELS; ++i) {
      const std::string name = std::to_string(i) + std::string(250, 'd');
      make_dir(fds_.back(), name);
      // Levels 1 to 8 join first_half after 'deep' and levels 9 to 17 form second_half: 4 + 8 × (1
      // + 251) = 2020 bytes and 251 + 8 × 252 + 8 slashes = 2275 bytes, together 4295.
      if (i <= LEVELS / 2)
        first_half += "/" + name;
      else
        second_half += (second_half.empty() ? "" : "/") + name;
    }
    EXPECT_GT(first_half.size() + second_half.size(), std::size_t{PATH_MAX});
    std::string up;
    // The link up lives in level 17, so 18 steps of '../' climb past the 17 levels and deep back
    // to root, where home sits.
    for (int i = 0; i <= LEVELS; ++i) up += "../";
    EXPECT_EQ(::symlinkat((up + "home").c_str(), fds_.back(), "up"), 0);
    // m sits in level 8 (fds_[9]) and points relatively down through levels 9 to 17; s sits in
    // root and points to deep and levels 1 to 8, so s/m reaches the bottom.
    EXPECT_EQ(::symlinkat(second_half.c_str(), fds_[1 + LEVELS / 2], "m"), 0);
    EXPECT_EQ(::symlinkat(first_half.c_str(), fds_[0], "s"), 0);
  }
  ~DeepTree() {
    // Bottom up through descriptors: no path below `root` fits the limit.
    ::unlinkat(fds_.back(), "up", 0);
    ::unlinkat(fds_.back(), "notes.txt", 0);
    ::unlinkat(fds_[1 + LEVELS / 2], "m", 0);
    ::unlinkat(fds_[0], "s", 0);
    // names_[i - 1] is the name of the folder held open in fds_[i], so each level is closed and
    // then removed through its parent's descriptor, deepest first.
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  // The new folder's descriptor becomes fds_.back(), so the next call nests inside it.
  void make_dir(int parent, const std::string& name) {
    EXPECT_EQ(::mkdirat(parent, name.c_str(), 0700), 0);
    fds_.push_back(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    names_.push_back(name);
  }
  // Open descriptors: root first, then each made folder in creation order, which is also depth
  // order.
  std::vector<int> fds_;
  // names_[i] is the name of the folder whose descriptor is fds_[i + 1].
  std::vector<std::string> names_;
};

// The real path behind s/m/up runs through the long chain, yet both write_file and edit_file must
// recognise the target as ~/.ssh/authorized_keys and leave the key unchanged.
TEST(WriteFile, GuardFollowsLinksPastThePathLimit) {
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  const auto keys = dir.write("home/.ssh/authorized_keys", "key\n");
  ScopedEnv home("HOME", (t / "home").c_str());
  DeepTree tree(t);
  const std::string via_links = (t / "s/m/up/.ssh/authorized_keys").string();
  ASSERT_EQ(read_file(via_links), "key\n");  // the kernel does reach the protected file

  const json refused = {{"error", "Access denied: modifying ~/.ssh is not allowed"}};
  EXPECT_EQ(tools::write_file(args_for({{"path", via_links}, {"content", "evil"}})), refused);
  EXPECT_EQ(tools::edit_file(args_for({{"path", via_links}, {"old_string", "key"}, {"new_string", "evil"}})),
            refused);
  EXPECT_EQ(read_file(keys), "key\n");

  // An ordinary file at the bottom of the deep tree is written and edited through the links.
  const std::string notes = (t / "s/m/notes.txt").string();
  EXPECT_EQ(tools::write_file(args_for({{"path", notes}, {"content", "one"}}))["success"], true);
  EXPECT_EQ(tools::edit_file(args_for({{"path", notes}, {"old_string", "one"}, {"new_string", "two"}}))["success"],
            true);
  EXPECT_EQ(read_file(notes), "two");
}

TEST(FileTools, ALinkSwappedInAfterTheGuardCannotRedirectTheWrite) {
  // Between the guard and the write another process replaces part of the judged path by a link
  // into ~/.ssh. The write must fail or land where the guard looked, never in ~/.ssh.
  struct Case {
    std::string name;
    std::string path;      // below proj/
    std::string replaced;  // the part of it that becomes a link to ~/.ssh or its file
    bool edit;
    std::string want_error;  // empty: the write succeeds
    std::string landed_in;   // below proj/, when it succeeds
  } cases[] = {
      {"file becomes a link", "notes.txt", "notes.txt", false,
       "Failed to write {p}: Too many levels of symbolic links (os error 40)", ""},
      {"edited file becomes a link", "notes.txt", "notes.txt", true,
       "Failed to read {p}: Too many levels of symbolic links (os error 40)", ""},
      {"folder becomes a link", "sub/authorized_keys", "sub", false, "", "sub.old/authorized_keys"},
      {"folder of an edit becomes a link", "sub/authorized_keys", "sub", true, "", "sub.old/authorized_keys"},
      {"missing folder becomes a link", "new/authorized_keys", "new", false,
       "Failed to create directories: File exists (os error 17)", ""},
  };
  // Each case gets a fresh tree, since a swap renames or replaces parts of proj.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path t = fs::canonical(dir.path());
    const auto keys = dir.write("home/.ssh/authorized_keys", "old key\n");
    dir.write("proj/notes.txt", "old key\n");
    dir.write("proj/sub/authorized_keys", "old key\n");
    ScopedEnv home("HOME", (t / "home").c_str());
    const fs::path proj = t / "proj";
    const std::string p = (proj / c.path).string();

    // Called after the guard has passed: moves the existing part aside as '<part>.old' and puts a
    // link in its place, to the key file for notes.txt and to the ~/.ssh folder otherwise; a
    // missing part just gets the link.
    auto swap = [&](const tools::WriteTarget&) {
      const fs::path part = proj / c.replaced;
      if (fs::exists(part)) fs::rename(part, proj / (c.replaced + ".old"));
      const fs::path link_to = c.replaced == "notes.txt" ? keys : keys.parent_path();
      fs::create_symlink(link_to, part);
    };
    const json r = c.edit ? tools::edit_file_after_guard(
                                args_for({{"path", p}, {"old_string", "old"}, {"new_string", "new"}}), swap)
                          : tools::write_file_after_guard(args_for({{"path", p}, {"content", "new key\n"}}), swap);
    // In the succeeding cases the new content is expected in sub.old, the folder the guard judged,
    // now under its new name.
    if (c.want_error.empty()) {
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(read_file(proj / c.landed_in), "new key\n");
    } else {
      std::string want = c.want_error;
      // {p} stands for the full path, filled in here since it differs with each temporary folder.
      if (auto at = want.find("{p}"); at != std::string::npos) want.replace(at, 3, p);
      EXPECT_EQ(r, (json{{"error", want}}));
    }
    // Whatever the outcome, the real key keeps its content and no notes.txt appears inside ~/.ssh.
    EXPECT_EQ(read_file(keys), "old key\n");
    EXPECT_FALSE(fs::exists(keys.parent_path() / "notes.txt"));
  }
}

TEST(FileTools, AFileWithOtherNamesIsReplacedSoTheOtherNamesKeepTheirContent) {
  // `ln ~/.bashrc proj/hl` needs no permission beyond owning the file; writing hl in place would
  // change ~/.bashrc.
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edit_file" : "write_file");
    TempDir dir;
    const auto bashrc = dir.write("home/.bashrc", "old key\n");
    const fs::path hl = dir.path() / "proj" / "hl";
    fs::create_directories(hl.parent_path());
    fs::create_hard_link(bashrc, hl);
    // chmod through hl changes the one inode both names share, so the later 0640 check tests that
    // the replacement copied the mode.
    ASSERT_EQ(::chmod(hl.c_str(), 0640), 0);
    const json r = edit ? tools::edit_file(args_for({{"path", hl.string()}, {"old_string", "old"}, {"new_string", "new"}}))
                        : tools::write_file(args_for({{"path", hl.string()}, {"content", "new key\n"}}));
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(read_file(hl), "new key\n");
    EXPECT_EQ(read_file(bashrc), "old key\n");
    // A link count of 1 on bashrc shows hl now names a different inode, leaving bashrc alone.
    EXPECT_EQ(fs::hard_link_count(bashrc), 1u);
    EXPECT_EQ(fs::status(hl).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(hl.parent_path()), (std::set<std::string>{"hl"}));  // no temporary left

    // A file with one name is still rewritten in place.
    struct stat before, after;
    ASSERT_EQ(::stat(hl.c_str(), &before), 0);
    EXPECT_EQ(tools::write_file(args_for({{"path", hl.string()}, {"content", "again"}}))["success"], true);
    ASSERT_EQ(::stat(hl.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

TEST(WriteFile, ARemovedCurrentFolderIsJudgedFromTheRealRoot) {
  // The model can remove the folder it stands in; getcwd then fails and paths stay relative, but
  // each ".." still climbs the real parents.
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  const fs::path w = t / "w";
  fs::create_directories(t / "home/.ssh");
  fs::create_directories(w / "gone/deeper");
  fs::create_symlink("/etc", w / "cfg");
  ScopedEnv home("HOME", (t / "home").c_str());
  ScopedCwd cwd(w / "gone/deeper");
  // Removing the current folder and then its parent makes current_dir() return an empty path.
  fs::remove(w / "gone/deeper");
  fs::remove(w / "gone");
  ASSERT_TRUE(qh::core::current_dir().empty());

  std::string up;
  // Extra '..' at / stays at /, so this run of thirty ends at / whenever the temporary folder is
  // fewer than thirty levels deep.
  for (int i = 0; i < 30; ++i) up += "../";
  struct Case {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {up + "etc/qh-x", "Access denied: /etc/ is a protected path"},
      {"../../../home/.ssh/authorized_keys", "Access denied: modifying ~/.ssh is not allowed"},
      {"../../cfg/qh-x", "Access denied: /etc/ is a protected path"},
      {"../../ok.txt", ""},
      // Inside the removed folders nothing can be named, nor created.
      {"x", "Access denied: cannot resolve x: No such file or directory (os error 2)"},
      {"../y", "Access denied: cannot resolve ../y: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const json r = tools::write_file(args_for({{"path", c.path}, {"content", "key"}}));
    if (c.error.empty())
      EXPECT_EQ(r, (json{{"bytes_written", 3}, {"path", c.path}, {"success", true}}));
    else
      EXPECT_EQ(r, (json{{"error", c.error}})) << c.path;
  }
  EXPECT_EQ(read_file(w / "ok.txt"), "key");
  EXPECT_TRUE(fs::is_empty(t / "home/.ssh"));
  // ~/.bashrc is protected for edits as well, judged here through the same relative climb.
  EXPECT_EQ(tools::edit_file(args_for({{"path", "../../../home/.bashrc"}, {"old_string", "a"}, {"new_string", "b"}})),
            (json{{"error", "Access denied: modifying ~/.bashrc is not allowed"}}));
}

TEST(EditFile, ReplacesOneOccurrenceOrAllWhenAsked) {
  TempDir dir;
  auto f = dir.write("a.txt", "alpha\nbeta\n");
  json r = tools::edit_file(args_for({{"path", f.string()}, {"old_string", "beta"}, {"new_string", "gamma"}}));
  EXPECT_EQ(r.dump(), json({{"path", f.string()}, {"replacements", 1}, {"success", true}}).dump());
  EXPECT_EQ(read_file(f), "alpha\ngamma\n");

  auto g = dir.write("g.txt", "x\ny\nfoo = 1\nz\nw\nv\nfoo = 2\n");
  r = tools::edit_file(args_for({{"path", g.string()}, {"old_string", "foo"}, {"new_string", "bar"}}));
  // match_lines lists the 1-based line of each occurrence, here 3 and 7, and the file stays
  // unchanged.
  EXPECT_EQ(r, (json{{"error", "old_string found 2 times - must be unique. Provide more surrounding context, "
                               "or use replace_all:true."},
                     {"match_lines", {3, 7}}}));
  EXPECT_EQ(read_file(g), "x\ny\nfoo = 1\nz\nw\nv\nfoo = 2\n");

  r = tools::edit_file(args_for(
      {{"path", g.string()}, {"old_string", "foo"}, {"new_string", "foofoo"}, {"replace_all", true}}));
  EXPECT_EQ(r["replacements"], 2u);
  EXPECT_EQ(read_file(g), "x\ny\nfoofoo = 1\nz\nw\nv\nfoofoo = 2\n");

  // "true" as a string does not set the flag.
  r = tools::edit_file(args_for(
      {{"path", g.string()}, {"old_string", "foofoo"}, {"new_string", "q"}, {"replace_all", "true"}}));
  // The string 'true' leaves replace_all off, so the two foofoo occurrences still fail as
  // ambiguous.
  EXPECT_TRUE(r.contains("match_lines"));
}

TEST(EditFile, CountsNonOverlappingAndListsMatchLines) {
  TempDir dir;
  struct Case {
    std::string text, old_string;
    json want;  // the error result, or the replacement count
  } cases[] = {
      {"aaaa", "aa", {{"count", 2}, {"lines", {1}}}},
      {"aaa", "aa", {{"count", 1}}},
      // CRLF lines; a line holding two occurrences is listed once.
      {"k k\r\nx\r\nk", "k", {{"count", 3}, {"lines", {1, 3}}}},
      // An old_string spanning a line feed matches no single line.
      {"a\nb\na\nb\n", "a\nb", {{"count", 2}, {"lines", json::array()}}},
  };
  // Occurrences are counted without overlap: 'aa' in 'aaaa' is found at offsets 0 and 2, giving 2,
  // and in 'aaa' only once, so that case is replaced.
  for (const auto& c : cases) {
    auto f = dir.write("c.txt", c.text);
    json r = tools::edit_file(args_for({{"path", f.string()}, {"old_string", c.old_string}, {"new_string", "Z"}}));
    // A count of 1 marks the cases expected to succeed; the others must report the count and the
    // listed lines.
    if (c.want["count"] == 1) {
      EXPECT_EQ(r["replacements"], 1u) << c.text;
    } else {
      EXPECT_EQ(r["error"], "old_string found " + c.want["count"].dump() +
                                " times - must be unique. Provide more surrounding context, or use "
                                "replace_all:true.")
          << c.text;
      EXPECT_EQ(r["match_lines"], c.want["lines"]) << c.text;
    }
  }
}

TEST(EditFile, NotFoundHints) {
  TempDir dir;
  auto f = dir.write("h.txt", "fn main() {\n    return Value;\n}\n");
  struct Case {
    std::string old_string, hint;
  } cases[] = {
      {"\treturn Value;", "Hint: found match with different whitespace (tabs vs spaces)"},
      {"RETURN value", "Hint: found case-insensitive match \u2014 check exact casing"},
      {"missing", "Read the file first to see its current content"},
  };
  // Each old_string matches in just one way, after tab expansion, ignoring case, or not at all,
  // and each way gets its own hint.
  for (const auto& c : cases) {
    json r = tools::edit_file(args_for({{"path", f.string()}, {"old_string", c.old_string}, {"new_string", "x"}}));
    EXPECT_EQ(r, (json{{"error", "old_string not found in file"}, {"hint", c.hint}})) << c.old_string;
  }
  EXPECT_EQ(read_file(f), "fn main() {\n    return Value;\n}\n");
  // expand_tabs replaces each tab with exactly four spaces regardless of column: the two tabs
  // between a and b become eight spaces, not a jump to the next tab stop.
  EXPECT_EQ(tools::expand_tabs("\ta\t\tb"), "    a        b");
}

TEST(EditFile, EmptyOldString) {
  TempDir dir;
  auto empty = dir.write("empty.txt", "");
  // In an empty file the empty old_string occurs exactly once, so it is replaced and the new text
  // becomes the whole file.
  json r = tools::edit_file(args_for({{"path", empty.string()}, {"old_string", ""}, {"new_string", "new\n"}}));
  EXPECT_EQ(r["replacements"], 1u);
  EXPECT_EQ(read_file(empty), "new\n");

  auto full = dir.write("full.txt", "ab\nc");
  r = tools::edit_file(args_for({{"path", full.string()}, {"old_string", ""}, {"new_string", "-"}}));
  EXPECT_EQ(r["error"], "old_string found 5 times - must be unique. Provide more surrounding context, or use "
                        "replace_all:true.");
  EXPECT_EQ(r["match_lines"], json({1, 2}));
  r = tools::edit_file(
      args_for({{"path", full.string()}, {"old_string", ""}, {"new_string", "-"}, {"replace_all", true}}));
  // Even with replace_all, an empty old_string on a non-empty file is refused, and the file is
  // left untouched.
  ASSERT_TRUE(r.contains("error"));
  EXPECT_FALSE(r.contains("success"));
  EXPECT_EQ(read_file(full), "ab\nc");
}

TEST(EditFile, FailureTextsAndGuard) {
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  auto bad = dir.write("bad.txt", "\xC3(");
  fs::create_directories(t / "home/.ssh");
  auto known = dir.write("home/.ssh/known_hosts", "host foo\n");
  ScopedEnv home("HOME", (t / "home").c_str());
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {args_for({{"old_string", "a"}, {"new_string", "b"}}), "Missing 'path' argument"},
      {args_for({{"path", "x"}, {"new_string", "b"}}), "Missing 'old_string' argument"},
      {args_for({{"path", "x"}, {"old_string", "a"}}), "Missing 'new_string' argument"},
      {args_for({{"path", (t / "home/.ssh/known_hosts").string()}, {"old_string", "foo"}, {"new_string", "b"}}),
       "Access denied: modifying ~/.ssh is not allowed"},
      {args_for({{"path", (t / "nope.txt").string()}, {"old_string", "a"}, {"new_string", "b"}}),
       "Failed to read " + (t / "nope.txt").string() + ": No such file or directory (os error 2)"},
      {args_for({{"path", (t / "bad.txt").string()}, {"old_string", "a"}, {"new_string", "b"}}),
       "Failed to read " + (t / "bad.txt").string() + ": stream did not contain valid UTF-8"},
  };
  // Each missing argument has its own message, and a guarded path is refused before its file is
  // read.
  for (const auto& c : cases) EXPECT_EQ(tools::edit_file(c.args), (json{{"error", c.error}})) << c.args.dump();
  EXPECT_EQ(read_file(known), "host foo\n");
  // .sshx is a sibling of .ssh, not inside it, so the guard lets it through and the missing file
  // fails at the read.
  json ok = tools::edit_file(
      args_for({{"path", (t / "home/.sshx").string()}, {"old_string", "a"}, {"new_string", "b"}}));
  EXPECT_EQ(ok["error"].get<std::string>().rfind("Failed to read", 0), 0u);
}

TEST(FileTools, SpecialFilesAreRefusedWithoutWaiting) {
  // A FIFO without a peer would block open forever; a device such as /dev/zero never ends.
  TempDir dir;
  // The .png, .gif and .bmp names let read_image be tried on the same special files.
  const fs::path fifo = dir.path() / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path() / "to_pipe.gif");
  fs::create_symlink("/dev/zero", dir.path() / "zero.bmp");
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  for (const fs::path& p : {fifo, dir.path() / "to_pipe.gif", dir.path() / "zero.bmp", fs::path("/dev/zero")}) {
    const std::string shown = p.string();
    const std::string read_error = "Failed to read " + shown + ": not a regular file";
    EXPECT_EQ(tools::read_file(args_for({{"path", shown}})), (json{{"error", read_error}}));
    if (p.has_extension()) {
      EXPECT_EQ(tools::read_image(args_for({{"path", shown}})), (json{{"error", read_error}}));
    }
    if (fs::canonical(p).string().starts_with("/dev/")) continue;  // the guard refuses writes there first
    EXPECT_EQ(tools::write_file(args_for({{"path", shown}, {"content", "x"}})),
              (json{{"error", "Failed to write " + shown + ": not a regular file"}}));
    // edit_file reads before it writes, so special files fail with the read message.
    EXPECT_EQ(tools::edit_file(args_for({{"path", shown}, {"old_string", "a"}, {"new_string", "b"}})),
              (json{{"error", read_error}}));
  }
  // The FIFO is still a FIFO, so no refused write replaced it.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ListDirectory, SortsFoldersFirstThenNamesByBytes) {
  TempDir dir;
  dir.write("b.txt", "bb");
  dir.write("A.txt", "a");
  dir.write(".hidden", "");
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "Docs");
  fs::create_symlink(dir.path() / "src", dir.path() / "link_to_src");

  json r = tools::list_directory(args_for({{"path", dir.str()}}));
  ASSERT_EQ(r["path"], dir.str());
  std::vector<std::string> names;
  for (const auto& e : r["entries"]) names.push_back(e["name"]);
  // Folders come first, then names by byte value: '.' sorts before upper case, upper case before
  // lower case, and the link to src counts as a file.
  EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", ".hidden", "A.txt", "b.txt", "link_to_src"}));
  const json& b = r["entries"][4];
  EXPECT_EQ(b.dump(), R"({"is_dir":false,"name":"b.txt","size":2})");
  EXPECT_EQ(r["entries"][5]["is_dir"], false);  // a link to a folder is a link
  // A link's size is the length of its target text, so the link itself is measured and not the
  // folder it points to.
  EXPECT_EQ(r["entries"][5]["size"], fs::read_symlink(dir.path() / "link_to_src").string().size());
}

TEST(ListDirectory, DefaultsAndFailures) {
  TempDir dir;
  dir.write("only.txt", "");
  ScopedCwd cwd(dir.path());
  const std::string here = fs::current_path().string();
  // No path means '.', and an empty path is joined as it stands, so the reported paths end in '/.'
  // and '/'.
  EXPECT_EQ(tools::list_directory(json())["path"], here + "/.");
  json r = tools::list_directory(args_for({{"path", ""}}));
  EXPECT_EQ(r["path"], here + "/");
  EXPECT_EQ(r["entries"].size(), 1u);
  // Failures name the absolute joined path and the OS error.
  EXPECT_EQ(tools::list_directory(args_for({{"path", "nope"}})),
            (json{{"error", "Failed to list " + here + "/nope: No such file or directory (os error 2)"}}));
  EXPECT_EQ(tools::list_directory(args_for({{"path", "only.txt"}})),
            (json{{"error", "Failed to list " + here + "/only.txt: Not a directory (os error 20)"}}));
}

TEST(ListDirectory, EntryOrderWithMissingKeys) {
  using tools::directory_entry_less;
  json dir_b = {{"is_dir", true}, {"name", "b"}};
  json file_a = {{"is_dir", false}, {"name", "a"}};
  json no_name = {{"is_dir", false}};
  json no_dir = {{"name", "B"}};
  // A missing is_dir counts as a file and a missing name sorts before 'a'; equal entries give
  // false, keeping the order strict.
  EXPECT_TRUE(directory_entry_less(dir_b, file_a));
  EXPECT_FALSE(directory_entry_less(file_a, dir_b));
  EXPECT_TRUE(directory_entry_less(no_name, file_a));
  EXPECT_TRUE(directory_entry_less(no_dir, file_a));  // "B" < "a"
  EXPECT_FALSE(directory_entry_less(file_a, file_a));
  EXPECT_TRUE(directory_entry_less(json{{"name", "ab"}}, json{{"name", "abc"}}));
  // Names compare by unsigned byte, so a byte above 0x7F sorts after any ASCII letter.
  EXPECT_TRUE(directory_entry_less(json{{"name", "z"}}, json{{"name", "\xC3\xA9"}}));
}
