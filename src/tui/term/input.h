#pragma once
// Terminal input bytes to events. Pure: bytes and the time they were read go in, events come out.
// An Esc byte may start a sequence or be the Esc key; when nothing follows it within ESC_WAIT it
// becomes the key. The caller asks for deadline() and calls expire() once it has passed, so a
// lone Esc never waits for the next key press.
//
// Bracketed paste: everything between ESC[200~ and ESC[201~ becomes one PasteEvent, however the
// bytes are split across reads; nothing inside is read as keys, and nothing waits on a deadline
// until the end marker has come.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/event.h"

namespace qh::tui::term {

// How long an Esc, or an unfinished sequence, waits for the rest of its bytes.
inline constexpr std::chrono::milliseconds ESC_WAIT{30};

class InputDecoder {
 public:
  using Clock = std::chrono::steady_clock;

  // Decodes `bytes` read at `now`; complete events are appended to `out`. Bytes that may begin a
  // longer sequence are kept for the next call. Bytes held past their deadline are settled first.
  void feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out);

  // When held bytes are settled without more input; none when nothing is held.
  std::optional<Clock::time_point> deadline() const;

  // Settles held bytes whose deadline is at or before `now`: a lone Esc becomes the Esc key, Esc
  // and one byte an Alt key, anything else unfinished is dropped.
  void expire(Clock::time_point now, std::vector<Event>& out);

 private:
  // Each parser looks at pending_ from `pos`. It returns the bytes it consumed (events appended
  // to `out`), or 0 when the sequence is not complete yet.
  std::size_t parse(std::size_t pos, bool final, std::vector<Event>& out);
  std::size_t parse_escape(std::size_t pos, bool final, std::vector<Event>& out);
  std::size_t parse_csi(std::size_t pos, std::vector<Event>& out);
  std::size_t parse_ss3(std::size_t pos, std::vector<Event>& out);
  std::size_t parse_legacy_mouse(std::size_t pos, std::vector<Event>& out);
  std::size_t parse_text(std::size_t pos, bool final, std::vector<Event>& out);
  std::size_t parse_paste(std::size_t pos, std::vector<Event>& out);
  void decode(bool final, std::vector<Event>& out);

  std::string pending_;
  Clock::time_point held_since_{};
  bool in_paste_ = false;
  std::string paste_;  // the paste so far, while in_paste_
};

}  // namespace qh::tui::term
