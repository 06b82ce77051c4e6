#include "session/session.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/os_error.h"
#include "session/session_files.h"
#include "support/temp_dir.h"

namespace qh::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::names_in;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

class ManualClock final : public SessionClock {
 public:
  explicit ManualClock(std::chrono::local_seconds start) : t(start) {}
  std::chrono::local_seconds now() override { return t; }
  void wait_next_second() override {
    t += 1s;
    ++waits;
  }
  std::chrono::local_seconds t;
  int waits = 0;
};

std::chrono::local_seconds at(std::chrono::year_month_day day, std::chrono::seconds time_of_day) {
  return std::chrono::local_days(day) + time_of_day;
}

const std::chrono::local_seconds kNewYearNoon = at(std::chrono::year(2025) / 1 / 1, 12h);

// The file name of a session saved at 12:00:{second} on 1 January 2025.
std::string file_at(int second) {
  return "20250101-1200" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".json";
}

class SessionFiles : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  fs::path sessions = dir.path() / "quillharbour" / "sessions";

  Session chat(const std::string& text, SessionClock& clock) {
    return Session::make({{ChatMessageKind::User, text}}, {text}, 1, 2, 3, clock);
  }
};

TEST(SessionStamp, IdAndTimestampShareOneMoment) {
  using std::chrono::year;
  const struct {
    std::chrono::local_seconds moment;
    const char* id;
    const char* timestamp;
  } cases[] = {
      {kNewYearNoon, "20250101-120000", "2025-01-01 12:00:00"},
      {at(year(1999) / 12 / 31, 23h + 59min + 59s), "19991231-235959", "1999-12-31 23:59:59"},
      {at(year(2024) / 2 / 29, 0s), "20240229-000000", "2024-02-29 00:00:00"},
      {at(year(2026) / 7 / 4, 5h + 6min + 7s), "20260704-050607", "2026-07-04 05:06:07"},
  };
  for (const auto& c : cases) {
    Session s;
    s.stamp(c.moment);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.timestamp, c.timestamp);
  }
}

TEST(SessionMake, CopiesTheChatAndTakesTheCurrentDirectory) {
  TempDir dir;
  // A folder name that is not UTF-8 is shown with U+FFFD.
  const fs::path odd = dir.path() / "a\xff";
  fs::create_directory(odd);
  ScopedCwd cwd(odd);
  ManualClock clock(kNewYearNoon);
  const std::vector<ChatMessage> messages = {{ChatMessageKind::User, "hi"}, {ChatMessageKind::Assistant, "hello"}};
  Session s = Session::make(messages, {"hi"}, 10, 20, 30, clock);
  EXPECT_EQ(s.id, "20250101-120000");
  EXPECT_EQ(s.timestamp, "2025-01-01 12:00:00");
  EXPECT_EQ(s.cwd, fs::canonical(dir.path()).string() + "/a\xEF\xBF\xBD");
  EXPECT_EQ(s.messages, messages);
  EXPECT_EQ(s.input_history, std::vector<std::string>{"hi"});
  EXPECT_EQ(s.total_input_tokens, 10u);
  EXPECT_EQ(s.total_output_tokens, 20u);
  EXPECT_EQ(s.total_thinking_tokens, 30u);
}

TEST(SessionJson, WritesTheExactFileTextAndReadsItBack) {
  Session s;
  s.id = "20250101-120000";
  s.timestamp = "2025-01-01 12:00:00";
  s.cwd = "/home/u/proj";
  s.messages = {
      {ChatMessageKind::User, "line\nbreak\ttab \"quote\" back\\slash \x01 \xF0\x9F\x98\x80 a/b \x7F"},
      {ChatMessageKind::Assistant, "A"},   {ChatMessageKind::ToolCall, "C"}, {ChatMessageKind::ToolResult, "R"},
      {ChatMessageKind::Status, "S\r\b\f"}, {ChatMessageKind::Error, "E"},   {ChatMessageKind::ModelInfo, ""},
  };
  s.input_history = {"first", "\x1f"};
  s.total_input_tokens = 0;
  s.total_output_tokens = 42;
  s.total_thinking_tokens = std::numeric_limits<std::uint64_t>::max();

  const std::string expected =
      R"({"id":"20250101-120000","timestamp":"2025-01-01 12:00:00","cwd":"/home/u/proj","messages":[)"
      R"({"User":"line\nbreak\ttab \"quote\" back\\slash \u0001 )"
      "\xF0\x9F\x98\x80 a/b \x7F"
      R"("},{"Assistant":"A"},{"ToolCall":"C"},{"ToolResult":"R"},{"Status":"S\r\b\f"},{"Error":"E"},)"
      R"({"ModelInfo":""}],"input_history":["first","\u001f"],"total_input_tokens":0,)"
      R"("total_output_tokens":42,"total_thinking_tokens":18446744073709551615})";
  EXPECT_EQ(s.to_json(), expected);

  auto back = Session::from_json(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SessionJson, InvalidUtf8IsWrittenAsReplacementSoTheFileStaysReadable) {
  Session s;
  s.id = "x";
  s.messages = {{ChatMessageKind::User, "a\xff" "b"}};
  auto back = Session::from_json(s.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->messages[0].text, "a\xEF\xBF\xBD" "b");
}

TEST(SessionJson, ReadingRules) {
  const std::string msgs = R"([{"User":"hi"},{"Assistant":"yo"}])";
  const auto object = [&](const std::string& messages, const std::string& tail) {
    return R"({"id":"i","timestamp":"t","cwd":"c","messages":)" + messages +
           R"(,"input_history":["h"],"total_input_tokens":1,"total_output_tokens":2)" + tail + "}";
  };
  const std::string good = object(msgs, R"(,"total_thinking_tokens":3)");
  const auto with_input_tokens = [&](const std::string& v) {
    return R"({"id":"i","timestamp":"t","cwd":"c","messages":[],"input_history":[],"total_input_tokens":)" + v +
           R"(,"total_output_tokens":2,"total_thinking_tokens":3})";
  };
  const auto with_message = [&](const std::string& m) { return object("[" + m + "]", R"(,"total_thinking_tokens":3)"); };

  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", good, true},
      {"surrounded by white space", " \t\r\n" + good + "\n ", true},
      {"keys in another order",
       R"({"total_thinking_tokens":3,"messages":[{"User":"hi"},{"Assistant":"yo"}],"cwd":"c","timestamp":"t",)"
       R"("id":"i","input_history":["h"],"total_output_tokens":2,"total_input_tokens":1})",
       true},
      {"extra key", object(msgs, R"(,"title":{"any":[null,1.5]},"total_thinking_tokens":3)"), true},
      {"array form", R"(["i","t","c",[{"User":"hi"},{"Assistant":"yo"}],["h"],1,2,3])", true},
      {"largest total", with_input_tokens("18446744073709551615"), true},
      {"missing key", object(msgs, ""), false},
      {"duplicate key", object(msgs, R"(,"total_thinking_tokens":3,"total_thinking_tokens":3)"), false},
      {"negative total", with_input_tokens("-1"), false},
      {"fraction total", with_input_tokens("1.5"), false},
      {"exponent total", with_input_tokens("1e2"), false},
      {"whole fraction total", with_input_tokens("1.0"), false},
      {"total above 64 bits", with_input_tokens("18446744073709551616"), false},
      {"null total", with_input_tokens("null"), false},
      {"string total", with_input_tokens(R"("1")"), false},
      {"unknown kind", with_message(R"({"Note":"x"})"), false},
      {"kind in lower case", with_message(R"({"user":"x"})"), false},
      {"bare kind name", with_message(R"("User")"), false},
      {"message without key", with_message("{}"), false},
      {"message with two keys", with_message(R"({"User":"a","Error":"b"})"), false},
      {"message kind twice", with_message(R"({"User":"a","User":"b"})"), false},
      {"message text not a string", with_message(R"({"User":1})"), false},
      {"message text null", with_message(R"({"User":null})"), false},
      {"message null", with_message("null"), false},
      {"messages null", object("null", R"(,"total_thinking_tokens":3)"), false},
      {"id null", R"({"id":null,"timestamp":"t","cwd":"c","messages":[],"input_history":[],)"
                  R"("total_input_tokens":1,"total_output_tokens":2,"total_thinking_tokens":3})",
       false},
      {"history entry not a string", R"(["i","t","c",[],[1],1,2,3])", false},
      {"history entry null", R"(["i","t","c",[],[null],1,2,3])", false},
      {"array of seven", R"(["i","t","c",[],[],1,2])", false},
      {"array of nine", R"(["i","t","c",[],[],1,2,3,4])", false},
      {"null document", "null", false},
      {"empty text", "", false},
      {"trailing characters", good + "x", false},
      {"two documents", good + good, false},
  };
  for (const auto& c : cases) {
    auto parsed = Session::from_json(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name << ": " << (parsed.ok() ? "" : parsed.error());
  }

  auto full = Session::from_json(good);
  ASSERT_TRUE(full.ok());
  auto array = Session::from_json(R"(["i","t","c",[{"User":"hi"},{"Assistant":"yo"}],["h"],1,2,3])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, *full);
  EXPECT_EQ(full->id, "i");
  EXPECT_EQ(full->timestamp, "t");
  EXPECT_EQ(full->cwd, "c");
  EXPECT_EQ(full->messages,
            (std::vector<ChatMessage>{{ChatMessageKind::User, "hi"}, {ChatMessageKind::Assistant, "yo"}}));
  EXPECT_EQ(full->input_history, std::vector<std::string>{"h"});
  EXPECT_EQ(full->total_input_tokens, 1u);
  EXPECT_EQ(full->total_output_tokens, 2u);
  EXPECT_EQ(full->total_thinking_tokens, 3u);

  auto escaped = Session::from_json(with_message(R"({"User":"\u0068\ud83d\ude00\/"})"));
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  EXPECT_EQ(escaped->messages[0].text, "h\xF0\x9F\x98\x80/");
}

TEST_F(SessionFiles, SaveWritesTheFileByItsIdAndLoadReadsItBack) {
  ManualClock clock(kNewYearNoon);
  const Session s = chat("hello", clock);
  ASSERT_TRUE(save_session(s, clock).ok());  // creates the whole folder chain
  EXPECT_EQ(names_in(sessions), std::set<std::string>{"20250101-120000.json"});
  EXPECT_EQ(test::read_file(sessions / "20250101-120000.json"), s.to_json());

  auto loaded = load_session("20250101-120000");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, s);
  EXPECT_EQ(clock.waits, 0);
}

TEST_F(SessionFiles, LoadGivesNoneForAnythingThatIsNotASession) {
  fs::create_directories(sessions);
  dir.write("quillharbour/sessions/bad.json", "{}");
  dir.write("quillharbour/sessions/latin1.json", "\xff");
  fs::create_directory(sessions / "folder.json");
  ManualClock clock(kNewYearNoon);
  dir.write("quillharbour/sessions/ spaced.json", chat("x", clock).to_json());
  for (const char* id : {"missing", "bad", "latin1", "folder", "spaced"}) {
    EXPECT_FALSE(load_session(id).has_value()) << id;
  }
  // The id is used as given, blanks and all.
  EXPECT_TRUE(load_session(" spaced").has_value());
}

TEST_F(SessionFiles, SavesKeepTheTenGreatestNames) {
  ManualClock clock(kNewYearNoon);
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(save_session(chat("chat " + std::to_string(i), clock), clock).ok());
    if (i >= 2) expected.insert(file_at(i));
    clock.t += 1s;
  }
  EXPECT_EQ(names_in(sessions), expected);
  EXPECT_EQ(clock.waits, 0);
}

TEST_F(SessionFiles, PruningCountsOnlyJsonNamesAndRemovesOnlyFiles) {
  fs::create_directories(sessions);
  ManualClock clock(kNewYearNoon);
  const std::string other = chat("other", clock).to_json();
  dir.write("quillharbour/sessions/notes.json", other);  // sorts above every date
  fs::create_directory(sessions / "0000.json");           // sorts below: counted, but stays
  for (const char* name : {".json", "a.JSON", "a.json.bak", "b.jsonx"}) {
    dir.write(std::string("quillharbour/sessions/") + name, "x");
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(save_session(chat("chat", clock), clock).ok());
    clock.t += 1s;
  }
  // notes.json and the nine newest sessions are the ten greatest names.
  std::set<std::string> expected = {"notes.json", "0000.json", ".json", "a.JSON", "a.json.bak", "b.jsonx"};
  for (int second = 3; second <= 11; ++second) expected.insert(file_at(second));
  EXPECT_EQ(names_in(sessions), expected);
  EXPECT_EQ(test::read_file(sessions / "notes.json"), other);
}

TEST_F(SessionFiles, ASecondSaveOfTheSameSecondWaitsForANewId) {
  ManualClock clock(kNewYearNoon);
  const Session first = chat("first", clock);
  const Session second = chat("second", clock);
  const Session third = chat("third", clock);
  ASSERT_TRUE(save_session(first, clock).ok());
  ASSERT_TRUE(save_session(second, clock).ok());
  EXPECT_EQ(clock.waits, 1);
  // 12:00:00 and 12:00:01 are both taken by now: the third save moves on to 12:00:02.
  ASSERT_TRUE(save_session(third, clock).ok());
  EXPECT_EQ(clock.waits, 2);

  EXPECT_EQ(names_in(sessions),
            (std::set<std::string>{"20250101-120000.json", "20250101-120001.json", "20250101-120002.json"}));
  EXPECT_EQ(test::read_file(sessions / "20250101-120000.json"), first.to_json());
  auto moved = load_session("20250101-120001");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->timestamp, "2025-01-01 12:00:01");
  EXPECT_EQ(moved->messages, second.messages);
  EXPECT_EQ(moved->cwd, second.cwd);
  ASSERT_TRUE(load_session("20250101-120002").has_value());
  EXPECT_EQ(load_session("20250101-120002")->messages, third.messages);
}

TEST_F(SessionFiles, WhateverHoldsTheNameIsKeptAndTheSaveMovesOnToTheNextSecond) {
  const fs::path taken = sessions / "20250101-120000.json";
  const std::vector<std::pair<const char*, std::function<void()>>> holders = {
      {"a file of another run", [&] { dir.write("quillharbour/sessions/20250101-120000.json", "another run"); }},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "nowhere", taken); }},
      {"a folder", [&] { fs::create_directory(taken); }},
  };
  for (const auto& [what, make] : holders) {
    fs::remove_all(sessions);
    fs::create_directories(sessions);
    make();
    const auto before = fs::symlink_status(taken).type();
    ManualClock clock(kNewYearNoon);
    const Session s = chat("mine", clock);
    ASSERT_TRUE(save_session(s, clock).ok()) << what;
    EXPECT_EQ(clock.waits, 1) << what;
    EXPECT_EQ(names_in(sessions), (std::set<std::string>{"20250101-120000.json", "20250101-120001.json"})) << what;
    EXPECT_EQ(fs::symlink_status(taken).type(), before) << what;
    if (before == fs::file_type::regular) {
      EXPECT_EQ(test::read_file(taken), "another run");
    }
    auto saved = load_session("20250101-120001");
    ASSERT_TRUE(saved.has_value()) << what;
    EXPECT_EQ(saved->messages, s.messages) << what;
  }
}

TEST_F(SessionFiles, SavesFromTwoProcessesInTheSameSecondKeepBothChats) {
  // Two processes, each with its own clock at the same second and no knowledge of the other,
  // released together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const char* text : {"first chat", "second chat"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char b;
      (void)::read(gate[0], &b, 1);
      ManualClock clock(kNewYearNoon);
      ::_exit(save_session(chat(text, clock), clock).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  EXPECT_EQ(names_in(sessions), (std::set<std::string>{"20250101-120000.json", "20250101-120001.json"}));
  std::set<std::string> chats;
  for (const char* id : {"20250101-120000", "20250101-120001"}) {
    auto saved = load_session(id);
    ASSERT_TRUE(saved.has_value()) << id;
    EXPECT_EQ(saved->id, id);
    chats.insert(saved->messages.at(0).text);
  }
  EXPECT_EQ(chats, (std::set<std::string>{"first chat", "second chat"}));
}

TEST_F(SessionFiles, FailuresAreNamedAndLeaveNoTemporaryFile) {
  ManualClock clock(kNewYearNoon);
  {
    // The configuration directory is a file: the sessions folder cannot be made.
    TempDir other;
    other.write("quillharbour", "not a folder");
    ScopedEnv xdg_other("XDG_CONFIG_HOME", other.str().c_str());
    auto r = save_session(chat("x", clock), clock);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to create sessions dir: " + core::os_error_text(ENOTDIR)) << r.error();
  }
  // A write the system refuses (the file size limit is below the file's): the temporary file is
  // removed.
  fs::create_directories(sessions);
  const Session s = chat("x", clock);
  core::Result<void> r;
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const struct rlimit tiny = {8, old.rlim_max};
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    r = save_session(s, clock);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Write error: " + core::os_error_text(EFBIG));
  EXPECT_EQ(names_in(sessions), std::set<std::string>{});

  // A failed save took no id: the same id is written next time without waiting.
  ASSERT_TRUE(save_session(s, clock).ok());
  EXPECT_EQ(clock.waits, 0);
  EXPECT_EQ(test::read_file(sessions / "20250101-120000.json"), s.to_json());
}

// The errno of opening `p` for reading as the user nobody, 0 when it opens; run in a child process.
int open_errno_as_nobody(const fs::path& p) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(255);
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SessionFiles, ChatsAreForTheUserAloneAndOlderFilesStillLoad) {
  struct Umask {
    mode_t old = ::umask(022);  // the usual one, which leaves files readable by all
    ~Umask() { ::umask(old); }
  } umask;
  ManualClock clock(kNewYearNoon);
  const Session s = chat("a pasted secret", clock);
  ASSERT_TRUE(save_session(s, clock).ok());
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  EXPECT_EQ(mode(dir.path() / "quillharbour"), 0755u) << "only the sessions folder is closed";
  EXPECT_EQ(mode(sessions), 0700u);
  EXPECT_EQ(mode(sessions / file_at(0)), 0600u);

  // Seen by another user of the machine, who may pass through the folders above (unless the
  // temporary folder itself is closed to others).
  for (fs::path p = dir.path(); p != fs::temp_directory_path() && p != p.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  if (::geteuid() == 0 && open_errno_as_nobody(dir.path() / "quillharbour") == 0) {
    EXPECT_EQ(open_errno_as_nobody(sessions / file_at(0)), EACCES);
  }

  // A folder and a chat saved before keep their modes and still load; new chats are closed.
  fs::permissions(sessions, fs::perms(0755));
  const Session older = chat("older", clock);
  dir.write("quillharbour/sessions/20240101-000000.json", older.to_json());
  fs::permissions(sessions / "20240101-000000.json", fs::perms(0644));
  clock.t += 1s;
  ASSERT_TRUE(save_session(chat("newer", clock), clock).ok());
  EXPECT_EQ(mode(sessions), 0755u);
  EXPECT_EQ(mode(sessions / "20240101-000000.json"), 0644u);
  EXPECT_EQ(mode(sessions / file_at(1)), 0600u);
  EXPECT_EQ(load_session("20240101-000000"), older);
  EXPECT_EQ(SessionSummaries::read(JsonFiles::list(sessions)->entries).rows.size(), 3u);
}

TEST(SessionListing, JsonExtension) {
  const struct {
    const char* name;
    bool json;
  } cases[] = {
      {"a.json", true},   {"..json", true},      {"20250101-120000.json", true}, {".json", false},
      {"a.JSON", false},  {"a.json.bak", false}, {"json", false},                {"a.jsonx", false},
      {"a.", false},      {".a.json.tmp.1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_json_extension(c.name), c.json) << c.name;
}

TEST(SessionListing, SortIsByBytesGreatestFirstAndStable) {
  std::vector<fs::path> entries = {"/d1/b.json", "/d2/\xC3\xA9.json", "/d1/a.json", "/d2/b.json", "/d3/B.json"};
  sort_entries_by_name_desc(entries);
  EXPECT_EQ(entries, (std::vector<fs::path>{"/d2/\xC3\xA9.json", "/d1/b.json", "/d2/b.json", "/d1/a.json",
                                            "/d3/B.json"}));
}

TEST_F(SessionFiles, JsonFilesAndSummaries) {
  EXPECT_FALSE(JsonFiles::list(sessions).ok());  // nothing there yet
  fs::create_directories(sessions);
  ManualClock clock(kNewYearNoon);
  Session two = Session::make({{ChatMessageKind::User, "a"}, {ChatMessageKind::Assistant, "b"}}, {}, 0, 0, 0, clock);
  two.cwd = "/w";
  dir.write("quillharbour/sessions/20250101-120000.json", two.to_json());
  dir.write("quillharbour/sessions/20250101-120001.json", "{broken");
  dir.write("quillharbour/sessions/20250101-120002.json", "\xff");
  dir.write("quillharbour/sessions/readme.txt", two.to_json());
  dir.write("quillharbour/sessions/.tmp.json.part", two.to_json());
  Session renamed = two;
  renamed.id = "other-id";
  dir.write("quillharbour/sessions/notes.json", renamed.to_json());

  auto files = JsonFiles::list(sessions);
  ASSERT_TRUE(files.ok());
  sort_entries_by_name_desc(files->entries);
  std::vector<std::string> names;
  for (const auto& e : files->entries) names.push_back(e.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.json", "20250101-120002.json", "20250101-120001.json",
                                             "20250101-120000.json"}));

  // Unreadable and invalid files are skipped; the rows keep the entries' order.
  files->entries.push_back(sessions / "gone.json");
  EXPECT_EQ(SessionSummaries::read(files->entries).rows,
            (std::vector<SessionSummary>{{"other-id", "2025-01-01 12:00:00", "/w", 2},
                                         {"20250101-120000", "2025-01-01 12:00:00", "/w", 2}}));
}

}  // namespace
}  // namespace qh::session
