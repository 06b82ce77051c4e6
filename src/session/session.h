#pragma once
// Saved chats: one compact JSON file per session in the sessions folder of the configuration
// directory, named after the local second of the save. Everything here runs on the interface
// thread; another process using the same folder may prune files, but no save replaces another.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "session/chat_message.h"

namespace qh::session {

// Session files left after a save.
inline constexpr std::size_t SESSIONS_KEPT = 10;

// config_dir() joined with "sessions". Creates nothing.
std::filesystem::path sessions_dir();

// The local wall clock of saves. Tests pass a manual one, so ids are known and waits cost nothing.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  // The local date and time, to the second.
  virtual std::chrono::local_seconds now() = 0;
  // Returns once now() has reached a later second.
  virtual void wait_next_second() = 0;
};

// The system clock in the process's local time zone.
SessionClock& local_clock();

struct Session {
  std::string id;         // "%Y%m%d-%H%M%S" of the save; also the file's stem
  std::string timestamp;  // the same moment as "%Y-%m-%d %H:%M:%S"
  std::string cwd;        // the current directory as text; empty when unknown
  std::vector<ChatMessage> messages;
  std::vector<std::string> input_history;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_thinking_tokens = 0;

  // A session stamped with the clock's moment and the current directory. Never fails.
  static Session make(std::vector<ChatMessage> messages, std::vector<std::string> input_history,
                      std::uint64_t total_input_tokens, std::uint64_t total_output_tokens,
                      std::uint64_t total_thinking_tokens, SessionClock& clock = local_clock());

  // Reads a session file's text: an object with the eight keys (others skipped, none twice), or
  // an array of the eight values in order. Failure texts are for logs, never for the user.
  static core::Result<Session> from_json(std::string_view text);

  // The file text: compact JSON, keys in field order, no line break at the end.
  std::string to_json() const;

  // Sets id and timestamp from one local moment.
  void stamp(std::chrono::local_seconds moment);

  bool operator==(const Session&) const = default;
};

// Writes the session as a new file "{id}.json" in sessions_dir(), then prunes the folder to the
// SESSIONS_KEPT greatest names. The file appears whole and never replaces anything: while
// something (a chat saved in the same second by this or another process, or anything else) holds
// the name, the save waits for the next second and takes a new id and timestamp from the clock.
// Failure: "Failed to create sessions dir: {}" or "Write error: {}" with the OS error text;
// pruning never fails the save.
core::Result<void> save_session(const Session& session, SessionClock& clock = local_clock());

// The session saved as "{id}.json" (the id is used as given); none when the file is missing,
// unreadable, not UTF-8 or not a session.
std::optional<Session> load_session(std::string_view id);

}  // namespace qh::session
