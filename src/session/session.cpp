/*
 * Turns a Session into the compact JSON text of its file and back, and saves and loads those files
 * in the sessions folder. stamp derives both id and timestamp from one local moment of a
 * SessionClock, and make stamps a new session with it. to_json writes each message as a one-key
 * object named from KIND_NAMES, and read_message maps that key back to its kind through the same
 * table. save_session creates the file only where no name is taken, restamping a copy one second
 * later after each clash, then prunes the folder to the greatest names. load_session turns any
 * read or parse failure into no session.
 */
#include "session/session.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/json_reader.h"
#include "core/os_error.h"
#include "core/text.h"
#include "session/session_files.h"

namespace qh::session {
namespace {

namespace fs = std::filesystem;
using core::json::Document;
using core::json::Node;
using core::json::Presence;

// In the order of ChatMessageKind; the names are the message keys of the file.
constexpr auto KIND_NAMES = std::to_array<std::string_view>(
    {"User", "Assistant", "ToolCall", "ToolResult", "Status", "Error", "ModelInfo"});
// to_json indexes KIND_NAMES by a kind's value and read_message casts an index back to a kind, so
// the table needs one name for each value up to ModelInfo.
static_assert(KIND_NAMES.size() == static_cast<std::size_t>(ChatMessageKind::ModelInfo) + 1,
              "one name per kind");

class SystemClock final : public SessionClock {
 public:
  std::chrono::local_seconds now() override {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // tm_gmtoff is the offset east of UTC in seconds, so t 1000 with an offset of 3600 gives local
    // second 4600, read by stamp as 01:16:40. If localtime_r fails, the UTC seconds are used
    // unshifted.
    if (::localtime_r(&t, &local) == nullptr) return std::chrono::local_seconds(std::chrono::seconds(t));
    return std::chrono::local_seconds(std::chrono::seconds(t + local.tm_gmtoff));
  }
  // Sleeps to the system clock's boundary after the current time() second, then polls every
  // millisecond in case the sleep returned early or time() has not turned yet.
  void wait_next_second() override {
    const std::time_t start = std::time(nullptr);
    // Time zone offsets are whole seconds, so the local second turns with the system one.
    const auto next = std::chrono::system_clock::from_time_t(start) + std::chrono::seconds(1);
    std::this_thread::sleep_until(next);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// lossy_utf8 comes first because nlohmann's dump throws on invalid UTF-8 by default; saved text
// may hold any pasted bytes.
std::string json_string(std::string_view s) { return nlohmann::json(core::lossy_utf8(s)).dump(); }

// A message is an object with a single key, its kind name, whose value is the text:
// {"ToolCall":"ls"} matches index 2 and gives kind ToolCall with text "ls".
ChatMessage read_message(const Document& doc, const Node& node) {
  if (node.kind != Node::Kind::Object || node.keys.size() != 1) {
    doc.fail_after(node, "expected an object with one chat message kind");
  }
  for (std::size_t k = 0; k < KIND_NAMES.size(); ++k) {
    if (node.keys[0] == KIND_NAMES[k]) {
      return ChatMessage{static_cast<ChatMessageKind>(k), doc.string(node.items[0])};
    }
  }
  doc.fail_after(node, "unknown chat message kind `" + node.keys[0] + "`");
}

// The id becomes the stem unchanged, so an id of abc gives dir/abc.json.
fs::path session_path(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

// Keeps the SESSIONS_KEPT greatest names; nothing here is reported.
void prune(const fs::path& dir) {
  auto files = JsonFiles::list(dir);
  // Nothing is pruned when the folder cannot be listed or holds at most SESSIONS_KEPT entries.
  if (!files || files->entries.size() <= SESSIONS_KEPT) return;
  // The ids are zero-padded from year down to second, so the greatest names are the latest saves;
  // any other ".json" name in the folder sorts and counts alongside them.
  sort_entries_by_name_desc(files->entries);
  // Removed as files only: a directory with a ".json" name counts but stays.
  for (std::size_t i = SESSIONS_KEPT; i < files->entries.size(); ++i) ::unlink(files->entries[i].c_str());
}

}  // namespace

fs::path sessions_dir() { return config::config_dir() / "sessions"; }

// A function-local static: one clock for the process, created on first use.
SessionClock& local_clock() {
  static SystemClock clock;
  return clock;
}

// floor to days splits the moment into a date and a time of day that stays within 0 to 24 hours. A
// time of 9:05:07 gives an id ending "-090507" and a timestamp ending " 09:05:07".
void Session::stamp(std::chrono::local_seconds moment) {
  using namespace std::chrono;
  const local_days day = floor<days>(moment);
  const year_month_day date(day);
  const hh_mm_ss time(moment - day);
  const int y = static_cast<int>(date.year());
  const unsigned mo = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
  const auto h = time.hours().count(), mi = time.minutes().count();
  const auto s = time.seconds().count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02d", y, mo, d, static_cast<int>(h), static_cast<int>(mi),
                static_cast<int>(s));
  id = buf;
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, mo, d, static_cast<int>(h), static_cast<int>(mi),
                static_cast<int>(s));
  timestamp = buf;
}

Session Session::make(std::vector<ChatMessage> messages, std::vector<std::string> input_history,
                      std::uint64_t total_input_tokens, std::uint64_t total_output_tokens,
                      std::uint64_t total_thinking_tokens, SessionClock& clock) {
  Session s;
  s.stamp(clock.now());
  // The current directory is read at stamping, not at saving.
  s.cwd = core::path_text(core::current_dir());
  s.messages = std::move(messages);
  s.input_history = std::move(input_history);
  s.total_input_tokens = total_input_tokens;
  s.total_output_tokens = total_output_tokens;
  s.total_thinking_tokens = total_thinking_tokens;
  return s;
}

// Built by hand rather than as a nlohmann::json object, which would sort its keys; this way the
// keys keep field order. A User message "hi" is written as {"User":"hi"}.
std::string Session::to_json() const {
  std::string out = "{\"id\":" + json_string(id);
  out += ",\"timestamp\":" + json_string(timestamp);
  out += ",\"cwd\":" + json_string(cwd);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"";
    out += KIND_NAMES[static_cast<std::size_t>(messages[i].kind)];
    out += "\":" + json_string(messages[i].text) + "}";
  }
  out += "],\"input_history\":[";
  for (std::size_t i = 0; i < input_history.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(input_history[i]);
  }
  // The totals are plain decimal integers, so the whole uint64 range is written exactly.
  out += "],\"total_input_tokens\":" + std::to_string(total_input_tokens);
  out += ",\"total_output_tokens\":" + std::to_string(total_output_tokens);
  out += ",\"total_thinking_tokens\":" + std::to_string(total_thinking_tokens);
  out += "}";
  return out;
}

core::Result<Session> Session::from_json(std::string_view text) {
  return core::json::decode<Session>(text, [](const Document& doc, const Node& root) {
    Session s;
    // Each factory returns a reader bound to one field of s, which record calls with that key's
    // node.
    const auto text_field = [&doc](std::string& out) { return [&doc, &out](const Node& n) { out = doc.string(n); }; };
    const auto total_field = [&doc](std::uint64_t& out) { return [&doc, &out](const Node& n) { out = doc.u64(n); }; };
    doc.record(root, "struct Session",
               {{"id", Presence::Required, text_field(s.id)},
                {"timestamp", Presence::Required, text_field(s.timestamp)},
                {"cwd", Presence::Required, text_field(s.cwd)},
                {"messages", Presence::Required,
                 [&](const Node& n) {
                   // Messages keep file order, and each one goes through read_message.
                   doc.sequence(n, [&](const Node& m) { s.messages.push_back(read_message(doc, m)); });
                 }},
                {"input_history", Presence::Required,
                 [&](const Node& n) {
                   doc.sequence(n, [&](const Node& h) { s.input_history.push_back(doc.string(h)); });
                 }},
                {"total_input_tokens", Presence::Required, total_field(s.total_input_tokens)},
                {"total_output_tokens", Presence::Required, total_field(s.total_output_tokens)},
                {"total_thinking_tokens", Presence::Required, total_field(s.total_thinking_tokens)}});
    return s;
  });
}

core::Result<void> save_session(const Session& session, SessionClock& clock) {
  const fs::path dir = sessions_dir();
  // The chats hold whatever was pasted or read: for the user alone.
  if (auto made = core::create_directories(dir, core::PRIVATE_FOLDER_MODE); !made)
    return core::fail("Failed to create sessions dir: " + made.error());

  // The name is taken only where nothing is: a chat saved in the same second, by this process or
  // another one, stays, and this one moves on to the next second.
  const Session* to_write = &session;
  // The caller's session is const, so the first clash copies it here, and every later clash
  // restamps this same copy.
  Session restamped;
  for (;;) {
    auto created = core::create_file_atomic(session_path(dir, to_write->id), to_write->to_json(),
                                             core::PRIVATE_FILE_MODE);
    // Any failure other than a taken name ends the save without pruning; a false value means the
    // name was already taken.
    if (!created) return core::fail("Write error: " + created.error());
    if (*created) break;
    if (to_write != &restamped) restamped = session;
    to_write = &restamped;
    // Waiting first makes the new stamp a later second than the one that clashed, so a clash at
    // -090507 retries as -090508.
    clock.wait_next_second();
    restamped.stamp(clock.now());
  }
  // Runs only after a file was created; its results are ignored.
  prune(dir);
  return {};
}

std::optional<Session> load_session(std::string_view id) {
  auto bytes = core::read_text_file(session_path(sessions_dir(), id));
  // A missing file and a malformed one both give no session; the reason is dropped.
  if (!bytes) return std::nullopt;
  auto parsed = Session::from_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace qh::session
