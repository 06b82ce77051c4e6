#include "tui/term/input.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/text.h"

namespace qh::tui::term {
namespace {

namespace mods = modifiers;

constexpr char ESC = '\x1b';
constexpr std::string_view PASTE_END = "\x1b[201~";
constexpr std::string_view PASTE_START_AFTER_ESC = "[200~";
// A sequence longer than this without its final byte is garbage, not a sequence in progress.
constexpr std::size_t kMaxSequence = 64;

std::optional<KeyEvent> key_for_byte(unsigned char b) {
  switch (b) {
    case 0x0D: return KeyEvent::key(KeyCode::Enter);
    case 0x0A: return KeyEvent::character(U'j', mods::CONTROL);
    case 0x09: return KeyEvent::key(KeyCode::Tab);
    case 0x7F:
    case 0x08: return KeyEvent::key(KeyCode::Backspace);
    case 0x00: return KeyEvent::character(U' ', mods::CONTROL);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return KeyEvent::character(U'a' + (b - 0x01), mods::CONTROL);
  if (b >= 0x1C && b <= 0x1F) return KeyEvent::character(U'4' + (b - 0x1C), mods::CONTROL);
  if (b >= 0x20 && b < 0x7F) return KeyEvent::character(b);
  return std::nullopt;
}

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 control).
std::uint8_t modifiers_of(unsigned param) {
  if (param < 2) return mods::NONE;
  const unsigned bits = param - 1;
  std::uint8_t m = mods::NONE;
  if (bits & 1) m |= mods::SHIFT;
  if (bits & 2) m |= mods::ALT;
  if (bits & 4) m |= mods::CONTROL;
  return m;
}

// Parameters of a CSI sequence; false when they hold anything but digits and ';'.
bool split_params(std::string_view s, std::vector<unsigned>& out) {
  out.assign(1, 0);
  for (char c : s) {
    if (c == ';') {
      out.push_back(0);
    } else if (c >= '0' && c <= '9') {
      out.back() = std::min<unsigned>(out.back() * 10 + static_cast<unsigned>(c - '0'), 100000);
    } else {
      return false;
    }
  }
  return true;
}

MouseEvent mouse_event(unsigned cb, unsigned col1, unsigned row1, bool release) {
  MouseEvent m;
  if (cb & 4) m.mods |= mods::SHIFT;
  if (cb & 8) m.mods |= mods::ALT;
  if (cb & 16) m.mods |= mods::CONTROL;
  const unsigned button = cb & 3;
  using K = MouseEvent::Kind;
  if (cb & 64) {
    constexpr K wheel[] = {K::WheelUp, K::WheelDown, K::WheelLeft, K::WheelRight};
    m.kind = wheel[button];
  } else if (cb & 32) {
    m.kind = button == 3 ? K::Move : K::Drag;
  } else {
    m.kind = (release || button == 3) ? K::Release : K::Press;
  }
  const auto coord = [](unsigned v) { return static_cast<std::uint16_t>(std::min<unsigned>(v > 0 ? v - 1 : 0, 0xFFFF)); };
  m.column = coord(col1);
  m.row = coord(row1);
  return m;
}

std::optional<KeyCode> tilde_key(unsigned n, std::uint8_t& function) {
  switch (n) {
    case 1: case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4: case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    default: break;
  }
  // F1..F20; the gaps in the numbering are historical.
  constexpr unsigned codes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  for (unsigned i = 0; i < std::size(codes); ++i)
    if (codes[i] == n) {
      function = static_cast<std::uint8_t>(i + 1);
      return KeyCode::F;
    }
  return std::nullopt;
}

// Final bytes shared by CSI and SS3: arrows, Home, End and F1..F4.
std::optional<KeyEvent> letter_key(char c, std::uint8_t m) {
  switch (c) {
    case 'A': return KeyEvent::key(KeyCode::Up, m);
    case 'B': return KeyEvent::key(KeyCode::Down, m);
    case 'C': return KeyEvent::key(KeyCode::Right, m);
    case 'D': return KeyEvent::key(KeyCode::Left, m);
    case 'H': return KeyEvent::key(KeyCode::Home, m);
    case 'F': return KeyEvent::key(KeyCode::End, m);
    case 'P': case 'Q': case 'R': case 'S': {
      KeyEvent k = KeyEvent::key(KeyCode::F, m);
      k.function = static_cast<std::uint8_t>(c - 'P' + 1);
      return k;
    }
    default: return std::nullopt;
  }
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, Clock::time_point now, std::vector<Event>& out) {
  expire(now, out);  // what waited past its deadline is settled before the new bytes join it
  if (!bytes.empty()) last_byte_ = now;
  pending_.append(bytes);
  if (!holds_marker_after_esc()) decode(false, out);
  if (!pending_.empty()) held_since_ = now;
}

// True while pending_ could still become the rest of a paste start marker whose Esc was settled
// as the key; a whole rest opens the paste, anything else ends the look-out and is decoded as usual.
bool InputDecoder::holds_marker_after_esc() {
  if (!after_esc_until_ || pending_.empty()) return false;
  if (pending_.size() < PASTE_START_AFTER_ESC.size() && PASTE_START_AFTER_ESC.starts_with(pending_)) return true;
  after_esc_until_.reset();
  if (pending_.starts_with(PASTE_START_AFTER_ESC)) {
    pending_.erase(0, PASTE_START_AFTER_ESC.size());
    in_paste_ = true;
  }
  return false;
}

std::optional<InputDecoder::Clock::time_point> InputDecoder::deadline() const {
  if (in_paste_) return last_byte_ + PASTE_SILENCE;
  if (pending_.empty()) return std::nullopt;
  if (after_esc_until_) return after_esc_until_;
  const bool csi = pending_.size() >= 2 && pending_[0] == ESC && pending_[1] == '[';
  return held_since_ + (csi ? CSI_WAIT : ESC_WAIT);
}

void InputDecoder::expire(Clock::time_point now, std::vector<Event>& out) {
  const auto due = deadline();
  if (after_esc_until_ && now >= *after_esc_until_) after_esc_until_.reset();  // what it held is typed
  if (!due || now < *due) return;
  if (in_paste_) {
    // The end marker was lost: a held start of it was paste text after all.
    paste_.append(pending_);
    pending_.clear();
    end_paste(out);
    return;
  }
  const bool lone_esc = pending_.size() == 1 && pending_[0] == ESC;
  decode(true, out);
  // A slow link may have cut a paste start marker right after its Esc.
  if (lone_esc) after_esc_until_ = now + CSI_WAIT;
}

void InputDecoder::end_paste(std::vector<Event>& out) {
  out.push_back(PasteEvent{std::move(paste_)});
  paste_.clear();
  in_paste_ = false;
}

void InputDecoder::decode(bool final, std::vector<Event>& out) {
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    const std::size_t n = parse(pos, final, out);
    if (n == 0) break;
    pos += n;
  }
  pending_.erase(0, pos);
}

std::size_t InputDecoder::parse(std::size_t pos, bool final, std::vector<Event>& out) {
  if (in_paste_) return parse_paste(pos, out);
  if (pending_[pos] == ESC) return parse_escape(pos, final, out);
  return parse_text(pos, final, out);
}

std::size_t InputDecoder::parse_text(std::size_t pos, bool final, std::vector<Event>& out) {
  const auto b = static_cast<unsigned char>(pending_[pos]);
  if (b < 0x80) {
    if (auto k = key_for_byte(b)) out.push_back(*k);
    return 1;
  }
  const std::size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (need == 0) return 1;  // not a lead byte: dropped
  const std::size_t have = std::min(need, pending_.size() - pos);
  for (std::size_t i = 1; i < have; ++i)
    if ((static_cast<unsigned char>(pending_[pos + i]) & 0xC0) != 0x80) return 1;
  if (have < need) return final ? 1 : 0;
  const std::string_view seq = std::string_view(pending_).substr(pos, need);
  if (!core::is_valid_utf8(seq)) return 1;
  char32_t cp = 0;
  core::decode_char(seq, 0, cp);
  out.push_back(KeyEvent::character(cp));
  return need;
}

std::size_t InputDecoder::parse_paste(std::size_t pos, std::vector<Event>& out) {
  const std::string_view rest = std::string_view(pending_).substr(pos);
  if (const std::size_t end = rest.find(PASTE_END); end != std::string_view::npos) {
    paste_.append(rest.substr(0, end));
    end_paste(out);
    return end + PASTE_END.size();
  }
  // Everything but a tail that may be the start of the end marker belongs to the paste.
  std::size_t keep = std::min(rest.size(), PASTE_END.size() - 1);
  while (keep > 0 && !PASTE_END.starts_with(rest.substr(rest.size() - keep))) --keep;
  paste_.append(rest.substr(0, rest.size() - keep));
  return rest.size() - keep;
}

std::size_t InputDecoder::parse_escape(std::size_t pos, bool final, std::vector<Event>& out) {
  if (pos + 1 >= pending_.size()) {
    if (!final) return 0;
    out.push_back(KeyEvent::key(KeyCode::Esc));
    return 1;
  }
  const char c = pending_[pos + 1];
  if (c == '[' || c == 'O') {
    const std::size_t n = c == '[' ? parse_csi(pos, out) : parse_ss3(pos, out);
    if (n != 0 || !final) return n;
    // Unfinished at the deadline: Esc and one byte were Alt and that key; longer ones are dropped.
    if (pending_.size() - pos == 2) {
      out.push_back(KeyEvent::character(static_cast<char32_t>(c), mods::ALT));
      return 2;
    }
    return pending_.size() - pos;
  }
  if (c == ESC) {
    out.push_back(KeyEvent::key(KeyCode::Esc));
    return 1;
  }
  // Esc before a key is how terminals send Alt with it.
  std::vector<Event> keys;
  const std::size_t n = parse_text(pos + 1, final, keys);
  if (n == 0) return 0;
  for (Event& e : keys) {
    std::get<KeyEvent>(e).mods |= mods::ALT;
    out.push_back(e);
  }
  return 1 + n;
}

std::size_t InputDecoder::parse_csi(std::size_t pos, std::vector<Event>& out) {
  const std::size_t start = pos + 2;
  if (start < pending_.size() && pending_[start] == 'M') return parse_legacy_mouse(pos, out);
  std::size_t i = start;
  for (; i < pending_.size(); ++i) {
    const auto b = static_cast<unsigned char>(pending_[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    // Not a parameter or intermediate byte: the sequence is broken; drop it, keep this byte.
    if (b < 0x20 || b > 0x3F) return i - pos;
  }
  if (i >= pending_.size()) return i - pos > kMaxSequence ? i - pos : 0;
  const std::size_t len = i + 1 - pos;
  const char final_byte = pending_[i];
  std::string_view params = std::string_view(pending_).substr(start, i - start);

  std::vector<unsigned> p;
  if (!params.empty() && params.front() == '<') {
    // SGR mouse: "<b;x;y" then M (press, motion, wheel) or m (release).
    if ((final_byte == 'M' || final_byte == 'm') && split_params(params.substr(1), p) && p.size() == 3)
      out.emplace_back(std::in_place_type<MouseEvent>, mouse_event(p[0], p[1], p[2], final_byte == 'm'));
    return len;
  }
  if (!split_params(params, p)) return len;  // private or unknown forms
  const std::uint8_t m = p.size() >= 2 ? modifiers_of(p[1]) : mods::NONE;
  if (final_byte == 'M' && p.size() == 3) {
    // The 1015 form: the button code carries the legacy offset of 32.
    if (p[0] >= 32) out.emplace_back(std::in_place_type<MouseEvent>, mouse_event(p[0] - 32, p[1], p[2], false));
  } else if (final_byte == 'Z') {
    out.push_back(KeyEvent::key(KeyCode::BackTab, mods::SHIFT | m));
  } else if (final_byte == '~' && p.size() == 1 && p[0] == 200) {
    in_paste_ = true;
  } else if (final_byte == '~') {
    std::uint8_t function = 0;
    if (auto code = tilde_key(p[0], function)) {
      KeyEvent k = KeyEvent::key(*code, m);
      k.function = function;
      out.push_back(k);
    }
  } else if (auto k = letter_key(final_byte, m)) {
    out.push_back(*k);
  }
  return len;
}

std::size_t InputDecoder::parse_ss3(std::size_t pos, std::vector<Event>& out) {
  if (pos + 2 >= pending_.size()) return 0;
  const auto c = static_cast<unsigned char>(pending_[pos + 2]);
  if (c < 0x20 || c >= 0x7F) {
    // Alt+O followed by something else.
    out.push_back(KeyEvent::character(U'O', mods::ALT));
    return 2;
  }
  if (auto k = letter_key(static_cast<char>(c), mods::NONE)) out.push_back(*k);
  return 3;
}

std::size_t InputDecoder::parse_legacy_mouse(std::size_t pos, std::vector<Event>& out) {
  // Esc [ M and three bytes, each a value plus 32.
  if (pos + 6 > pending_.size()) return 0;
  const auto v = [&](std::size_t i) { return static_cast<unsigned char>(pending_[pos + 3 + i]); };
  if (v(0) >= 32 && v(1) >= 32 && v(2) >= 32) out.emplace_back(std::in_place_type<MouseEvent>, mouse_event(v(0) - 32u, v(1) - 32u, v(2) - 32u, false));
  return 6;
}

}  // namespace qh::tui::term
