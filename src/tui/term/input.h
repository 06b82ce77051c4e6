#pragma once
// Terminal input bytes to events. Pure: bytes and the time they were read go in, events come out.
// An Esc byte may start a sequence or be the Esc key; when nothing follows it within ESC_WAIT it
// becomes the key. A sequence that already has its Esc and "[" waits CSI_WAIT for its rest, so a
// paste marker cut in two by a slow link is still a marker. A link may also cut the marker right
// after its Esc: bytes that come within CSI_WAIT after a lone Esc was settled and spell "[200~"
// still start a paste (the Esc stays delivered); while they could still become it they wait, at
// most until that CSI_WAIT is over, and are then typed keys as usual. The caller asks for
// deadline() and calls expire() once it has passed, so a lone Esc never waits for the next key
// press.
//
// Bracketed paste: everything between ESC[200~ and ESC[201~ becomes one PasteEvent, however the
// bytes are split across reads; nothing inside is read as keys. A paste whose end marker does not
// come ends after PASTE_SILENCE without a byte, with what it holds so far; an end marker that comes
// later is an unknown sequence and is dropped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/term/event.h"

namespace qh::tui::term {

// How long a lone Esc, or another unfinished sequence or character, waits for the rest of its bytes.
inline constexpr std::chrono::milliseconds ESC_WAIT{30};
// How long an unfinished sequence that has its Esc and "[" waits: a remote link may pause inside a
// paste marker. Alt+[, which starts the same way, comes that much later. The rest of a paste marker
// that follows a lone Esc settled as the key is still taken as one for this long after the settling.
inline constexpr std::chrono::milliseconds CSI_WAIT{500};
// A paste ends when no byte has come for this long, so a lost end marker does not hold every
// later key (Ctrl+C included) as paste text.
inline constexpr std::chrono::milliseconds PASTE_SILENCE{2000};

class InputDecoder {
 public:
  using Clock = std::chrono::steady_clock;

  // Decodes `bytes` read at `now`; complete events are appended to `out`. Bytes that may begin a
  // longer sequence are kept for the next call. Bytes held past their deadline are settled first.
  void feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out);

  // When held bytes are settled without more input; none when nothing is held.
  std::optional<Clock::time_point> deadline() const;

  // Settles held bytes whose deadline is at or before `now`: a lone Esc becomes the Esc key, Esc
  // and one byte an Alt key, a start of "[200~" after a settled Esc typed keys, anything else
  // unfinished is dropped; a silent paste ends with what it holds, a held start of its end marker
  // included.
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
  bool holds_marker_after_esc();
  void decode(bool final, std::vector<Event>& out);
  void end_paste(std::vector<Event>& out);

  std::string pending_;
  Clock::time_point held_since_{};  // the read that left pending_ unfinished
  bool in_paste_ = false;
  std::string paste_;             // the paste so far, while in_paste_
  Clock::time_point last_byte_{};  // the last read with bytes: a paste's silence counts from it
  // Set when a lone Esc was settled: until then, bytes after it may be the rest of a paste's start
  // marker. While it is set, pending_ holds nothing or a start of that rest.
  std::optional<Clock::time_point> after_esc_until_;
};

}  // namespace qh::tui::term
