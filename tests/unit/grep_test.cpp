/*
 * Tests grep_search, find_files and walk_tree, which both tools use. grep_search takes the search
 * walk, drops files it judges binary or not valid UTF-8, and reports every line that contains the
 * pattern under full Unicode lower-casing, trimmed, in walk order and then line order. find_files
 * takes the all walk and lists paths whose names contain the pattern. Both stop at max_results,
 * skip hidden and dependency folders, follow symbolic links except those leading back up the path,
 * and walk a folder reached through many links only a bounded number of times.
 */
#include "tools/walk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tools/tools.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qh::test::ScopedCwd;
using qh::test::TempDir;
namespace tools = qh::tools;

namespace {

// Keys in extra replace the defaults, so a test can override the pattern or the path as well.
json grep(const fs::path& root, const std::string& pattern, json extra = json::object()) {
  json args = {{"pattern", pattern}, {"path", root.string()}};
  args.update(extra);
  return tools::grep_search(args);
}

json find(const fs::path& root, const std::string& pattern, json extra = json::object()) {
  json args = {{"pattern", pattern}, {"path", root.string()}};
  args.update(extra);
  return tools::find_files(args);
}

// "file:line" of every match, in result order.
std::vector<std::string> hits(const json& result) {
  std::vector<std::string> out;
  for (const auto& m : result["matches"])
    out.push_back(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<std::uint64_t>()));
  return out;
}

// Only file names, as a set, so order and repeats do not matter.
std::set<std::string> files_of(const json& result) {
  std::set<std::string> out;
  for (const auto& m : result["matches"]) out.insert(fs::path(m["file"].get<std::string>()).filename());
  return out;
}

// Runs `call` on a thread of its own and returns its result, or nothing when it has not returned
// within `limit`; the thread is then left behind, as the test has failed anyway.
template <typename Call>
auto returns_within(std::chrono::seconds limit, Call call) -> std::optional<decltype(call())> {
  using T = decltype(call());
  // The promise is shared with the thread, so a call that is still running after a timeout still
  // has somewhere to put its value once this function has returned.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::vector<std::string> strings(const tools::PathList& paths) {
  std::vector<std::string> out;
  // Copies the walk's list into plain strings so it can be compared and searched.
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(paths.path(i));
  return out;
}

// The walks as grep_search and find_files make them, without a filter.
tools::PathList search_walk(const fs::path& root) {
  return tools::walk_tree(root, tools::WalkKind::Search, std::nullopt);
}
tools::PathList all_walk(const fs::path& root) { return tools::walk_tree(root, tools::WalkKind::All, std::nullopt); }

}  // namespace

TEST(GrepSearch, CaseInsensitiveLinesKeepTheirOwnCaseTrimmed) {
  TempDir dir;
  dir.write("notes.txt", "  // fixme: one\nnothing here\nFIXME\r\n\tFixme later \u3000\nlast fIxMe");
  json r = grep(dir.path(), "Fixme");
  const std::string f = dir.str() + "/notes.txt";
  json want = {{"pattern", "Fixme"},
               {"path", dir.str()},
               {"matches",
                {{{"content", "// fixme: one"}, {"file", f}, {"line", 1}},
                 {{"content", "FIXME"}, {"file", f}, {"line", 3}},
                 {{"content", "Fixme later"}, {"file", f}, {"line", 4}},
                 {{"content", "last fIxMe"}, {"file", f}, {"line", 5}}}},
               {"total_matches", 4}};
  EXPECT_EQ(r, want);
  // Keys print in sorted order, so "matches" comes before "path", "pattern" and "total_matches".
  EXPECT_EQ(r.dump().substr(0, 12), R"({"matches":[)");
}

TEST(GrepSearch, UnicodeLowerCasing) {
  TempDir dir;
  dir.write("a.txt",
            "\xC3\x89" "COLE\n"            // ÉCOLE
            "273 \xE2\x84\xAA\n"           // KELVIN SIGN lower-cases to "k"
            "plain k\n"
            "\xC4\xB0stanbul\n"            // U+0130 lower-cases to "i" + U+0307
            "istanbul\n");
  EXPECT_EQ(hits(grep(dir.path(), "\xC3\xA9" "cole")), std::vector<std::string>{dir.str() + "/a.txt:1"});
  EXPECT_EQ(hits(grep(dir.path(), "k")),
            (std::vector<std::string>{dir.str() + "/a.txt:2", dir.str() + "/a.txt:3"}));
  EXPECT_EQ(hits(grep(dir.path(), "istanbul")),
            std::vector<std::string>{dir.str() + "/a.txt:5"});  // "i\u0307stanbul" differs
  EXPECT_EQ(hits(grep(dir.path(), "i")).size(), 3u);
  EXPECT_EQ(hits(grep(dir.path(), "\xC4\xB0")), std::vector<std::string>{dir.str() + "/a.txt:4"});
}

TEST(GrepSearch, LineEndingsAndPatternsAcrossThem) {
  TempDir dir;
  dir.write("crlf.txt", "xa\r\na\rb\nlast a");
  // The file's lines are "xa", "a\rb" and "last a", so "a" hits all three.
  EXPECT_EQ(hits(grep(dir.path(), "a")).size(), 3u);
  // "\r" before "\n" belongs to the line ending; a "\r" inside a line is text.
  EXPECT_EQ(hits(grep(dir.path(), "a\r")), std::vector<std::string>{dir.str() + "/crlf.txt:2"});
  // A pattern that contains a line feed never matches, because each line is searched on its own.
  EXPECT_TRUE(hits(grep(dir.path(), "a\nb")).empty());
  // An empty pattern is in every line; a final line feed adds no line.
  dir.write("crlf.txt", "one\n\nthree\n");
  json r = grep(dir.path(), "");
  EXPECT_EQ(r["total_matches"], 3);
  EXPECT_EQ(r["matches"][1]["content"], "");
}

// Seven files hold the word. With "**", or with an include that is not a string, four are
// searched: a.pyc and LOGO.PNG are left out by their names, zero_early.txt by the zero byte near
// its start, and bad_utf8.txt by its invalid byte, while zero_late.txt, whose zero byte comes
// after more than 600 bytes, counts as text.
TEST(GrepSearch, IncludeFilterAndBinaryFiles) {
  TempDir dir;
  for (const char* name : {"a.py", "a.pyc", "a.py.txt", "happy", "LOGO.PNG"}) dir.write(name, "needle\n");
  dir.write("zero_early.txt", std::string("needle\n") + '\0' + "x");
  dir.write("zero_late.txt", "needle\n" + std::string(600, 'x') + '\0' + "\n");
  dir.write("bad_utf8.txt", "needle\n\xFF\n");

  EXPECT_EQ(files_of(grep(dir.path(), "NEEDLE", {{"include", "*.py"}})), std::set<std::string>{"a.py"});
  // A plain "py" keeps a.py and happy but neither a.pyc nor a.py.txt, while "*.py" keeps only
  // a.py; the NEEDLE pattern there also shows that matching ignores case.
  EXPECT_EQ(files_of(grep(dir.path(), "needle", {{"include", "py"}})), (std::set<std::string>{"a.py", "happy"}));
  EXPECT_EQ(files_of(grep(dir.path(), "needle", {{"include", "**"}})),
            (std::set<std::string>{"a.py", "a.py.txt", "happy", "zero_late.txt"}));
  EXPECT_EQ(files_of(grep(dir.path(), "needle", {{"include", 3}})),
            (std::set<std::string>{"a.py", "a.py.txt", "happy", "zero_late.txt"}));
}

TEST(GrepSearch, LargeFilesAreSearchedWholeAndRejectedWhole) {
  TempDir dir;
  // Lines cross the read buffer's edges many times over, with one line longer than the buffer.
  std::string big;
  std::vector<std::string> want;
  for (int i = 1; i <= 60000; ++i) {
    if (i % 7919 == 0) {
      big += "some Target here\n";
      want.push_back(dir.str() + "/big.txt:" + std::to_string(i));
    } else if (i == 30000) {
      big += std::string(600000, 'y') + "TARGET\n";
      want.push_back(dir.str() + "/big.txt:" + std::to_string(i));
    } else {
      big += "filler line number " + std::to_string(i) + "\n";
    }
  }
  dir.write("big.txt", big);
  EXPECT_EQ(hits(grep(dir.path(), "target")), want);

  // One bad byte near the end rejects the matches found before it.
  dir.write("big.txt", big + "\xC3(\n");
  EXPECT_TRUE(hits(grep(dir.path(), "target")).empty());
  // The same when the limit stops the search early.
  EXPECT_TRUE(hits(grep(dir.path(), "target", {{"max_results", 1}})).empty());
}

// Both walks skip hidden entries, node_modules and anything named target, whether file or folder.
// Only the search walk also skips venv, file or folder, and __pycache__, so find_files still lists
// venv/v.txt, __pycache__/p.txt and the file sub/venv.
TEST(GrepSearch, SkipsHiddenAndDependencyFolders) {
  TempDir dir;
  for (const char* rel : {"src/a.txt", "node_modules/m.txt", ".git/g.txt", ".github/w.txt", "venv/v.txt",
                          ".venv/v2.txt", "target/t.txt", "__pycache__/p.txt", ".env", "sub/target",
                          "sub/venv"})
    dir.write(rel, "needle\n");
  EXPECT_EQ(files_of(grep(dir.path(), "needle")), std::set<std::string>{"a.txt"});

  json r = find(dir.path(), "");
  std::set<std::string> found;
  for (const auto& f : r["files"]) found.insert(fs::path(f.get<std::string>()).lexically_relative(dir.path()).string());
  EXPECT_EQ(found, (std::set<std::string>{"src/a.txt", "venv/v.txt", "__pycache__/p.txt", "sub/venv"}));
  EXPECT_EQ(r["total"], 4);
}

TEST(GrepSearch, ResultsFollowTheWalkThenTheLines) {
  TempDir dir;
  dir.write("one.txt", "x hit\nhit\nno\n");
  dir.write("deep/two.txt", "HIT\n");
  dir.write("three.txt", "nothing\n");
  json r = grep(dir.path(), "hit");
  ASSERT_EQ(r["total_matches"], 3);
  // The expected list is built from the search walk itself, so the check holds whatever order the
  // folder yields: files in the order the walk lists them, and lines in rising order within each
  // file.
  std::vector<std::string> expected;
  for (const std::string& p : strings(search_walk(dir.path()))) {
    if (fs::path(p).filename() == "one.txt") {
      expected.push_back(p + ":1");
      expected.push_back(p + ":2");
    }
    if (fs::path(p).filename() == "two.txt") expected.push_back(p + ":1");
  }
  EXPECT_EQ(hits(r), expected);
}

TEST(GrepSearch, StopsAtMaxResults) {
  TempDir dir;
  // Sixty files with five matching lines each, so a limit of 7 has far more matches than it keeps.
  for (int i = 0; i < 60; ++i) dir.write("f" + std::to_string(i) + ".txt", "m1\nm2\nm3\nm4\nm5\n");
  const auto order = strings(search_walk(dir.path()));
  json r = grep(dir.path(), "M", {{"max_results", 7}});
  ASSERT_EQ(r["total_matches"], 7);
  ASSERT_EQ(r["matches"].size(), 7u);
  // Whichever matches were kept, they come in walk order and, within a file, in line order.
  std::size_t last_file = 0;
  std::uint64_t last_line = 0;
  for (const auto& m : r["matches"]) {
    auto it = std::find(order.begin(), order.end(), m["file"].get<std::string>());
    ASSERT_NE(it, order.end());
    std::size_t file = static_cast<std::size_t>(it - order.begin());
    std::uint64_t line = m["line"];
    EXPECT_EQ(m["content"], "m" + std::to_string(line));
    EXPECT_TRUE(file > last_file || (file == last_file && line > last_line));
    last_file = file;
    last_line = line;
  }

  // A limit of 0 returns an empty list at once, while a limit given as a string is ignored and the
  // default of 50 applies.
  EXPECT_EQ(grep(dir.path(), "m", {{"max_results", 0}}),
            (json{{"pattern", "m"}, {"path", dir.str()}, {"matches", json::array()}, {"total_matches", 0}}));
  EXPECT_EQ(grep(dir.path(), "m", {{"max_results", "7"}})["total_matches"], 50);  // the default
}

TEST(GrepSearch, RootsThatAreNotFolders) {
  TempDir dir;
  auto file = dir.write("a.txt", "needle\n");
  // A root that is a file or does not exist gives no matches rather than an error, and the path is
  // echoed back as given.
  for (const fs::path& root : {file, dir.path() / "missing"}) {
    json r = grep(root, "needle");
    EXPECT_EQ(r["matches"], json::array());
    EXPECT_EQ(r["total_matches"], 0);
    EXPECT_EQ(r["path"], root.string());
  }
  // A pattern that is absent, or is not a string, is the argument both tools refuse.
  for (const json& args : {json(), json{{"path", "."}}, json{{"pattern", 1}}}) {
    EXPECT_EQ(tools::grep_search(args), (json{{"error", "Missing 'pattern' argument"}}));
    EXPECT_EQ(tools::find_files(args), (json{{"error", "Missing 'pattern' argument"}}));
  }
}

// With no path the root is ".", made absolute by putting the current folder in front, so every
// path carries "/./". A name that holds an invalid byte is reported with U+FFFD in its place.
TEST(GrepSearch, DefaultRootIsTheCurrentDirectoryWithDot) {
  TempDir dir;
  dir.write("src/a.rs", "fn needle() {}\n");
  dir.write(std::string("bad\xFFname.rs"), "needle\n");
  ScopedCwd cwd(dir.path());
  const std::string here = fs::current_path().string();
  json r = tools::grep_search(json{{"pattern", "needle"}});
  EXPECT_EQ(r["path"], here + "/.");
  std::set<std::string> files;
  for (const auto& m : r["matches"]) files.insert(m["file"]);
  EXPECT_EQ(files, (std::set<std::string>{here + "/./src/a.rs", here + "/./bad\uFFFDname.rs"}));

  json f = tools::find_files(json{{"pattern", "*.rs"}});
  EXPECT_EQ(f["total"], 2);
  EXPECT_EQ(f["pattern"], "*.rs");
}

// "*.rs" is not a glob here. Names that contain ".rs" match, so x.rsync counts, and case matters,
// so MAIN.RS does not.
TEST(FindFiles, NameSubstringNotGlob) {
  TempDir dir;
  for (const char* rel : {"src/main.rs", "x.rsync", "MAIN.RS", "notes.txt", "lib/deep/mod.rs"}) dir.write(rel, "");
  json r = find(dir.path(), "*.rs");
  EXPECT_EQ(r["pattern"], "*.rs");
  std::set<std::string> names;
  for (const auto& f : r["files"]) names.insert(fs::path(f.get<std::string>()).filename());
  EXPECT_EQ(names, (std::set<std::string>{"main.rs", "x.rsync", "mod.rs"}));
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r.dump().substr(0, 10), R"({"files":[)");

  EXPECT_EQ(find(dir.path(), "rs", {{"max_results", 0}}),
            (json{{"pattern", "rs"}, {"files", json::array()}, {"total", 0}}));
}

// 300 empty files spread over five folders. With a limit of 10 the kept paths come in rising walk
// positions, and without a limit 100 come back.
TEST(FindFiles, StopsAtMaxResultsInWalkOrder) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) dir.write("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "");
  const auto order = strings(all_walk(dir.path()));
  ASSERT_EQ(order.size(), 300u);
  json r = find(dir.path(), "f", {{"max_results", 10}});
  ASSERT_EQ(r["total"], 10);
  std::size_t last = 0;
  bool first = true;
  for (const auto& f : r["files"]) {
    auto it = std::find(order.begin(), order.end(), f.get<std::string>());
    ASSERT_NE(it, order.end());
    std::size_t at = static_cast<std::size_t>(it - order.begin());
    EXPECT_TRUE(first || at > last);
    first = false;
    last = at;
  }
  EXPECT_EQ(find(dir.path(), "f")["total"], 100);  // the default limit
}

// Each row builds a tree and gives, for every root entry, what the all walk and the search walk
// report below it. Links to folders are followed, once under each link. A link to the root, or to
// the folder that holds it, is skipped. A broken link, a fifo and a link to a fifo are listed by
// the all walk only.
TEST(Walks, LinksAreFollowedExceptToFoldersOnThePath) {
  // Per entry of the root, the paths below it that each walk lists; the root's entries are
  // compared in the order the folder yields them, which is the walks' order.
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const fs::path& outside)> make;
    std::map<std::string, std::vector<std::string>> all, search;
  };
  const Case cases[] = {
      {"two links to one folder: listed under each",
       [](const TempDir& dir, const fs::path&) {
         dir.write("shared/f.txt", "needle\n");
         fs::create_symlink("shared", dir.path() / "l1");
         fs::create_directories(dir.path() / "sub");
         fs::create_symlink("../shared", dir.path() / "sub" / "l2");
       },
       {{"shared", {"shared/f.txt"}}, {"l1", {"l1/f.txt"}}, {"sub", {"sub/l2/f.txt"}}},
       {{"shared", {"shared/f.txt"}}, {"l1", {"l1/f.txt"}}, {"sub", {"sub/l2/f.txt"}}}},
      {"links to ancestors skipped, a folder outside walked",
       [](const TempDir& dir, const fs::path& outside) {
         dir.write("a/file.txt", "needle\n");
         fs::create_symlink(dir.path(), dir.path() / "a" / "up");          // the root
         fs::create_symlink(dir.path() / "a", dir.path() / "a" / "self");  // its own folder
         fs::create_symlink(outside, dir.path() / "ext");
         fs::create_symlink(dir.path() / "a" / "file.txt", dir.path() / "file_link.txt");
         fs::create_symlink(dir.path() / "nowhere", dir.path() / "broken");
       },
       {{"a", {"a/file.txt"}}, {"ext", {"ext/ext.txt"}}, {"file_link.txt", {"file_link.txt"}},
        {"broken", {"broken"}}},
       {{"a", {"a/file.txt"}}, {"ext", {"ext/ext.txt"}}, {"file_link.txt", {"file_link.txt"}}}},
      {"special files and links to them listed, not searched",
       [](const TempDir& dir, const fs::path&) {
         dir.write("plain.txt", "needle\n");
         dir.write("d/x.txt", "needle\n");
         ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", dir.path() / "to_fifo");
         fs::create_symlink("d", dir.path() / "to_d");
       },
       {{"plain.txt", {"plain.txt"}}, {"d", {"d/x.txt"}}, {"fifo", {"fifo"}}, {"to_fifo", {"to_fifo"}},
        {"to_d", {"to_d/x.txt"}}},
       {{"plain.txt", {"plain.txt"}}, {"d", {"d/x.txt"}}, {"to_d", {"to_d/x.txt"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outside;
    outside.write("ext.txt", "needle\n");
    TempDir dir;
    c.make(dir, outside.path());
    // The root's entries are taken in the order the folder yields them, which is also the order
    // the walks use, and each entry adds its listed paths under the given prefix.
    auto in_walk_order = [&](const std::map<std::string, std::vector<std::string>>& below,
                             const std::string& prefix) {
      std::vector<std::string> out;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        auto it = below.find(entry.path().filename().string());
        if (it != below.end())
          for (const auto& rel : it->second) out.push_back(prefix + rel);
      }
      return out;
    };
    EXPECT_EQ(strings(all_walk(dir.path())), in_walk_order(c.all, dir.str() + "/"));
    EXPECT_EQ(strings(search_walk(dir.path())), in_walk_order(c.search, dir.str() + "/"));

    // The tools with the default root: every path keeps the "/./" of the resolved ".".
    ScopedCwd cwd(dir.path());
    const std::string here = fs::current_path().string() + "/./";
    EXPECT_EQ(tools::find_files(json{{"pattern", "*"}})["files"], json(in_walk_order(c.all, here)));
    const json grepped = tools::grep_search(json{{"pattern", "NEEDLE"}});
    std::vector<std::string> searched;
    for (const auto& m : grepped["matches"]) {
      EXPECT_EQ(m["line"], 1);
      searched.push_back(m["file"]);
    }
    // Every searched file has the word on its first line, so the grep results follow the search
    // walk's order directly.
    EXPECT_EQ(searched, in_walk_order(c.search, here));
  }
}

// Only a.rs is reported: b.rs holds a zero byte, c.txt fails the include, and x.rs inside the
// folder dir.rs fits the include but has no match.
TEST(Walks, SearchWalkTestsIncludeAndBinary) {
  TempDir dir;
  dir.write("a.rs", "text");
  dir.write("b.rs", std::string("text\0ary", 8));
  dir.write("c.txt", "text");
  dir.write("dir.rs/x.rs", "none");
  json r = grep(dir.path(), "text", {{"include", "*.rs"}});
  EXPECT_EQ(hits(r), std::vector<std::string>{(dir.path() / "a.rs").string() + ":1"});
}

// A known extension marks a file as binary in any case, as with .PNG and .So, and so does the
// double ending .tar.gz. Otherwise a zero byte among the first 512 bytes marks it: zero bytes at
// offsets 100 and 511 mark their files, and one at offset 512 does not.
TEST(GrepSearch, BinaryByExtensionThenZeroByteSniff) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;  // followed by a line that matches
    bool binary;
  } cases[] = {
      {"LOGO.PNG", "plain text", true},
      {"archive.tar.gz", "plain text", true},
      {"lib.So", "plain text", true},
      {"early", std::string(100, 'a') + '\0', true},
      {"edge", std::string(511, 'a') + '\0', true},
      {"late", std::string(512, 'a') + '\0', false},
      {"text.rs", "fn main() {}", false},
  };
  std::set<std::string> searched;
  for (const auto& c : cases) {
    dir.write(c.name, c.bytes + "\nneedle\n");
    if (!c.binary) searched.insert(c.name);
  }
  EXPECT_EQ(files_of(grep(dir.path(), "needle")), searched);
}

TEST(Walks, FoldersReachedThroughManyLinksAreWalkedABoundedNumberOfTimes) {
  // Each level holds two links to the next one: walked per link, level 22 would be reached
  // 2^22 times. Level i+1 is reached once from the root and twice per walk of level i, and is
  // walked at most MAX_WALKS_PER_FOLDER times; a link past the bound is not listed either.
  constexpr int kLevels = 22;
  TempDir dir;
  for (int i = 0; i <= kLevels; ++i)
    dir.write("L" + std::to_string(i) + "/needle" + std::to_string(i) + ".txt", "needle\n");
  for (int i = 0; i < kLevels; ++i) {
    const fs::path next = dir.path() / ("L" + std::to_string(i + 1));
    fs::create_symlink(next, dir.path() / ("L" + std::to_string(i)) / "left");
    fs::create_symlink(next, dir.path() / ("L" + std::to_string(i)) / "right");
  }
  std::multiset<std::string> want;
  std::uint64_t total = 0;
  // The expected counts per level are 1, 3 and 7, then 1 + 2·7 = 15 capped by the bound. The
  // assertion below holds only when the cap is 8, which gives 8 for each of the remaining twenty
  // levels and 171 in all.
  for (unsigned i = 0, walks = 1; i <= kLevels; ++i) {
    for (unsigned k = 0; k < walks; ++k) want.insert("needle" + std::to_string(i) + ".txt");
    total += walks;
    walks = std::min(1 + 2 * walks, tools::MAX_WALKS_PER_FOLDER);
  }
  ASSERT_EQ(total, 1u + 3 + 7 + 8 * 20);
  // Each call below has a generous guard against a walk that grows with 2^depth: it must return
  // at all within 10 s.
  constexpr std::chrono::seconds kGuard(10);
  const fs::path root = dir.path();
  // Each walk has to list every level's file exactly as many times as that level's folder is
  // walked.
  for (auto walk : {&search_walk, &all_walk}) {
    auto list = returns_within(kGuard, [walk, root] { return strings(walk(root)); });
    ASSERT_TRUE(list.has_value()) << "the walk did not return within 10 s";
    std::multiset<std::string> names;
    for (const auto& p : *list) names.insert(fs::path(p).filename().string());
    EXPECT_EQ(names, want);
  }

  // The tools must give the same totals: all 171 under a limit of 1000, 5 under a limit of 5, and
  // 0 for a word that no file holds, each within the guard.
  struct Call {
    json (*tool)(const json&);
    json args;
    const char* total_key;
    std::uint64_t total;
  } calls[] = {
      {tools::grep_search, {{"pattern", "needle"}, {"max_results", 1000}}, "total_matches", total},
      {tools::find_files, {{"pattern", "needle"}, {"max_results", 1000}}, "total", total},
      {tools::grep_search, {{"pattern", "needle"}, {"max_results", 5}}, "total_matches", 5},
      {tools::find_files, {{"pattern", "needle"}, {"max_results", 5}}, "total", 5},
      {tools::grep_search, {{"pattern", "absent"}}, "total_matches", 0},
      {tools::find_files, {{"pattern", "absent"}}, "total", 0},
  };
  for (Call& c : calls) {
    c.args["path"] = root.string();
    SCOPED_TRACE(c.args.dump());
    // c is captured by copy, so a thread left running owns its own arguments.
    auto r = returns_within(kGuard, [c] { return c.tool(c.args); });
    ASSERT_TRUE(r.has_value()) << "the call did not return within 10 s";
    EXPECT_EQ((*r)[c.total_key], c.total);
  }
}

TEST(GrepSearch, LinesLongerThanTheReadBufferAreSearchedInPieces) {
  TempDir dir;
  // Matches straddle the 256 KiB pieces: an ASCII one and one that needs full lower-casing.
  const std::string ascii_line = std::string(262140, 'a') + "NEEDLE" + std::string(300000, 'b');
  const std::string greek_line = std::string(262142, 'x') + " \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3 end";  // ΣΟΦΟΣ
  dir.write("long.txt", "first\n" + ascii_line + "\r\n" + greek_line + "\nafter needle\n");
  // Invalid UTF-8 at the very end of a long line drops the whole file.
  dir.write("bad.txt", "needle\n" + std::string(600000, 'n') + "\xFF");

  // Only long.txt is reported. bad.txt ends in an invalid byte, so its match on the first line is
  // dropped along with the rest of the file. The long line comes back whole, without its CRLF
  // ending.
  json r = grep(dir.path(), "needle");
  const std::string file = (dir.path() / "long.txt").string();
  EXPECT_EQ(r["matches"], (json{{{"content", ascii_line}, {"file", file}, {"line", 2}},
                                {{"content", "after needle"}, {"file", file}, {"line", 4}}}));
  // ς only where the word ends: "σοφος" is found, "σοφοσ" is not.
  r = grep(dir.path(), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82");
  ASSERT_EQ(r["total_matches"], 1);
  EXPECT_EQ(r["matches"][0]["line"], 3);
  EXPECT_EQ(grep(dir.path(), "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x83")["total_matches"], 0);
}
