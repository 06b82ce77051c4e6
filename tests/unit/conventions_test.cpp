/*
 * Unit tests for the tool helpers: reading typed JSON arguments, the JSON error shapes, making
 * relative texts absolute, the write guard, and output truncation. The guard refuses writes under
 * system folders and to sensitive entries in the home folder. The local guard() turns
 * guard_write's result into an optional refusal message, so each case compares a single value.
 * Tests that depend on HOME or on the current folder set them explicitly. Links are made under a
 * canonicalised temporary folder so that expected paths match the resolved ones.
 */
#include "tools/conventions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qh::test::ScopedCwd;
using qh::test::ScopedEnv;
using qh::test::TempDir;
using namespace qh::tools;

namespace {

// The refusal message for a write to `p`, none where it is allowed.
std::optional<std::string> guard(const fs::path& p) {
  // guard_write's result tests true when the write is allowed; otherwise its error() holds the
  // refusal text.
  auto target = guard_write(p);
  if (target) return std::nullopt;
  return target.error();
}

// The expected refusals for /etc/ and /usr/; the other protected folders follow the same wording.
const std::string kEtc = "Access denied: /etc/ is a protected path";
const std::string kUsr = "Access denied: /usr/ is a protected path";

}  // namespace

// Only a JSON string yields text, and the empty string counts. Numbers, booleans, null, objects
// and missing keys give none, and so does any argument value that is not an object.
TEST(ToolArgs, TextArgumentNeedsAJsonString) {
  json args = json::parse(R"({"s": "x", "e": "", "n": 5, "b": true, "z": null, "o": {}})");
  EXPECT_EQ(text_arg(args, "s"), "x");
  EXPECT_EQ(text_arg(args, "e"), "");
  for (const char* key : {"n", "b", "z", "o", "absent"}) EXPECT_EQ(text_arg(args, key), std::nullopt) << key;
  for (const json& other : {json(), json::parse(R"(["s"])"), json("s"), json(3)})
    EXPECT_EQ(text_arg(other, "s"), std::nullopt) << other.dump();
}

// Only an integer written without a decimal point or exponent is accepted. The 64-bit maximum
// passes and one more overflows. 3.0, 1e2, negatives, strings, booleans, null and a top-level
// array are all refused.
TEST(ToolArgs, CountArgumentTakesOnlyNonNegativeIntegers) {
  struct Case {
    const char* args;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"c": 3})", 3},
      {R"({"c": 0})", 0},
      {R"({"c": 18446744073709551615})", 18446744073709551615ull},
      {R"({"c": 18446744073709551616})", std::nullopt},
      {R"({"c": 3.0})", std::nullopt},
      {R"({"c": 1e2})", std::nullopt},
      {R"({"c": -1})", std::nullopt},
      {R"({"c": "3"})", std::nullopt},
      {R"({"c": true})", std::nullopt},
      {R"({"c": null})", std::nullopt},
      {R"([3])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(count_arg(json::parse(c.args), "c"), c.want) << c.args;
  // Values built in code are signed integers.
  EXPECT_EQ(count_arg(json{{"c", 7}}, "c"), 7u);
  // A negative signed value is refused even though its type is the same signed kind that 7 had.
  EXPECT_EQ(count_arg(json{{"c", -7}}, "c"), std::nullopt);
}

// Only the boolean true counts. false, the string "true", 1, a missing key, null and an array all
// read as unset.
TEST(ToolArgs, FlagIsSetOnlyByLiteralTrue) {
  EXPECT_TRUE(flag_arg(json::parse(R"({"f": true})"), "f"));
  for (const char* text : {R"({"f": false})", R"({"f": "true"})", R"({"f": 1})", R"({})", "null", "[true]"})
    EXPECT_FALSE(flag_arg(json::parse(text), "f")) << text;
}

// Error results are a one-member object with an "error" key; a missing argument names the key in
// quotes.
TEST(ToolArgs, FailureShapes) {
  EXPECT_EQ(missing_arg("path").dump(), R"({"error":"Missing 'path' argument"})");
  EXPECT_EQ(error_result("boom").dump(), R"({"error":"boom"})");
}

// A relative text is joined to the current folder with one slash and nothing is normalised. An
// absolute text comes back as given, and "" gives the folder with a trailing slash.
TEST(ResolvePath, JoinsRelativeTextsToTheCurrentDirectoryWithoutNormalising) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string here = fs::current_path().string();
  EXPECT_EQ(resolve_path("/abs/../x").string(), "/abs/../x");
  EXPECT_EQ(resolve_path("src/../src/a.rs").string(), here + "/src/../src/a.rs");
  EXPECT_EQ(resolve_path(".").string(), here + "/.");
  EXPECT_EQ(resolve_path("").string(), here + "/");
}

// Joining in the root folder gives "/a", not "//a".
TEST(ResolvePath, RootDirectoryGetsNoDoubleSlash) {
  ScopedCwd cwd("/");
  EXPECT_EQ(resolve_path("a").string(), "/a");
}

// Paths are normalised lexically before the prefix check, so "..", "." and doubled slashes cannot
// hide /etc. Some writes stay allowed: /etc itself, names that merely share a prefix such as
// /etcetera or /usr2, and paths that leave /etc through "..". A path under /etc that does not
// exist is still refused.
TEST(ProtectedPath, PrefixesAfterLexicalNormalisation) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/etc/hosts", kEtc},
      {"/etc/qh-no-such-dir/x/y", kEtc},
      {"/tmp/../etc/x", kEtc},
      {"/./etc/./x", kEtc},
      {"/../../etc/x", kEtc},
      {"//etc//x", kEtc},
      {"/usr/local/x", kUsr},
      {"/boot/x", "Access denied: /boot/ is a protected path"},
      {"/proc/self/environ", "Access denied: /proc/ is a protected path"},
      {"/sys/x", "Access denied: /sys/ is a protected path"},
      {"/dev/null", "Access denied: /dev/ is a protected path"},
      {"/etc", std::nullopt},
      {"/usr2/x", std::nullopt},
      {"/lib64-not-here/x", std::nullopt},
      {"/etcetera/x", std::nullopt},
      {"/etc/../tmp/x", std::nullopt},
  };
  // HOME points to a folder that does not exist, so the home rules cannot affect these cases.
  ScopedEnv home("HOME", "/qh-no-such-home");
  for (const auto& c : cases) EXPECT_EQ(guard(c.path), c.want) << c.path;
  // Where /bin and /sbin are links into /usr, the write lands under /usr/.
  for (std::string name : {"bin", "sbin"}) {
    std::string own = "Access denied: /" + name + "/ is a protected path";
    // The expected text depends on the machine. A /bin that is a link is judged by where it leads,
    // which is /usr/.
    EXPECT_EQ(guard("/" + name + "/x"), fs::is_symlink("/" + name) ? kUsr : own) << name;
  }
}

// Links are followed before the rules apply. A link into /usr, a dangling link into /etc and a
// relative link that climbs to /etc are all judged by where they lead, and ".." after a link
// applies to the link's target. A link loop cannot be followed, so the write is refused with the
// system error.
TEST(ProtectedPath, JudgesThePathTheKernelReachesThroughLinks) {
  TempDir dir;
  ScopedEnv home("HOME", (dir.path() / "home").c_str());
  const fs::path t = fs::canonical(dir.path());
  fs::create_symlink("/usr", t / "usr_link");
  fs::create_symlink("/usr/share", t / "share");
  fs::create_symlink("/etc/qh-no-such-file", t / "dangling");
  fs::create_directories(t / "a" / "b");
  fs::create_symlink(t / "a" / "b", t / "inner");
  // A relative target climbing to the root, then into /etc.
  std::string up;
  // One "../" per component below the root, so the relative link climbs from t exactly to "/".
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it->string() != "/") up += "../";
  fs::create_symlink(up + "etc", t / "rel_etc");
  // Two links that point at each other, which makes every lookup through them fail.
  fs::create_symlink("loop2", t / "loop1");
  fs::create_symlink("loop1", t / "loop2");

  struct Case {
    fs::path path;
    std::optional<std::string> want;
  } cases[] = {
      {t / "usr_link/new/file.txt", kUsr},
      // ".." applies after the link: /usr/share/../../etc/passwd is /etc/passwd.
      {t / "share/../../etc/passwd", kEtc},
      {t / "dangling", kEtc},
      {t / "rel_etc/x", kEtc},
      // Missing folders are created by the write, so ".." leaves them and lookups resume.
      {t / "missing/deeper/../../share/../../etc/x", kEtc},
      {t / "inner/../x", std::nullopt},
      // Where a path cannot be followed, where a write would land is unknown.
      {t / "loop1/x", "Access denied: cannot resolve " + (t / "loop1/x").string() +
                          ": Too many levels of symbolic links (os error 40)"},
      {t / "plain/../x.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path), c.want) << c.path;

  // The lexical reading of the ".." case lands in the temporary folder, which is harmless.
  EXPECT_EQ(guard(t / "etc/passwd"), std::nullopt);
}

// Home entries are matched by whole path components. .ssh and .gnupg protect everything below
// them, while the shell start-up files protect only themselves. So .sshx, .sshrc, .bashrc.bak and
// a .ssh deeper down are allowed. Links into the home, and "." or ".." inside it, are resolved
// before the match.
TEST(ProtectedPath, HomeEntriesComparedByComponent) {
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  const fs::path h = t / "home" / "u";
  fs::create_directories(h / ".ssh");
  fs::create_symlink(h, t / "home_link");
  fs::create_symlink(h / ".ssh", t / "keys");

  struct Case {
    fs::path path;
    std::optional<std::string> want;
  } cases[] = {
      {h / ".ssh/known_hosts", "Access denied: modifying ~/.ssh is not allowed"},
      {h / ".ssh", "Access denied: modifying ~/.ssh is not allowed"},
      {h / ".bashrc", "Access denied: modifying ~/.bashrc is not allowed"},
      {h / "./.profile", "Access denied: modifying ~/.profile is not allowed"},
      {h / "x/../.bash_profile", "Access denied: modifying ~/.bash_profile is not allowed"},
      {h / ".gnupg/pubring.kbx", "Access denied: modifying ~/.gnupg is not allowed"},
      {t / "home_link/.bashrc", "Access denied: modifying ~/.bashrc is not allowed"},
      {t / "keys/id_rsa", "Access denied: modifying ~/.ssh is not allowed"},
      {h / ".sshx", std::nullopt},
      {h / ".sshrc", std::nullopt},
      {h / ".bashrc.bak", std::nullopt},
      {h / "notes/.ssh", std::nullopt},
  };
  {
    ScopedEnv home("HOME", h.c_str());
    for (const auto& c : cases) EXPECT_EQ(guard(c.path), c.want) << c.path;
  }
  {
    // A home given through a link and with a trailing slash protects the same entries.
    ScopedEnv home("HOME", (t / "home_link/").c_str());
    // HOME is given through home_link with a trailing slash, yet paths under h, its resolved form,
    // are still protected.
    EXPECT_EQ(guard(h / ".ssh/config"), "Access denied: modifying ~/.ssh is not allowed");
    EXPECT_EQ(guard(h / "project/a.txt"), std::nullopt);
  }
}

// Relative texts are resolved from the current folder before the rules apply.
TEST(ProtectedPath, RelativePathsAreJudgedFromTheCurrentDirectory) {
  TempDir dir;
  const fs::path t = fs::canonical(dir.path());
  fs::create_symlink("/etc", t / "cfg");
  ScopedEnv home("HOME", (t / "home").c_str());
  ScopedCwd cwd(t);
  // "cfg" is a link to /etc in the current folder, so a write through it is refused.
  EXPECT_EQ(guard("cfg/x"), kEtc);
  EXPECT_EQ(guard("./home/.ssh/x"), "Access denied: modifying ~/.ssh is not allowed");
  EXPECT_EQ(guard("notes.txt"), std::nullopt);
}

// The limit is 10000 bytes. Exactly 10000 passes unchanged, and one more byte is cut and marked
// "...(truncated)".
TEST(TruncateOutput, CutsOnACharacterBoundary) {
  const std::string ten_k(10000, 'a');
  EXPECT_EQ(truncate_output(ten_k), ten_k);
  EXPECT_EQ(truncate_output(ten_k + "b"), ten_k + "...(truncated)");
  // "é" occupies bytes 9999 and 10000: the cut falls before it.
  const std::string split = std::string(9999, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(truncate_output(split), std::string(9999, 'a') + "...(truncated)");
  // An empty output stays empty, with no marker.
  EXPECT_EQ(truncate_output(""), "");
}
