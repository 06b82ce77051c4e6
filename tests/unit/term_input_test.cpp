/*
 * Tests InputDecoder, which turns raw terminal bytes into key, mouse and bracketed-paste events.
 * feed takes bytes with their arrival time and holds whatever could still begin a longer sequence.
 * deadline reports when that hold runs out, and expire at or after that time settles what is held.
 * The helpers drive the decoder the way a terminal loop would: decode_all feeds everything at one
 * instant, and decode_timed feeds reads at set offsets and expires any deadline that falls between
 * them. The waits are ESC_WAIT for a lone Esc, Esc O or partial UTF-8, CSI_WAIT once Esc [ is
 * seen, and PASTE_SILENCE inside a paste.
 */
#include "tui/term/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qh::tui::term {
namespace {

using namespace std::chrono_literals;
using Clock = InputDecoder::Clock;
namespace m = modifiers;
using K = KeyCode;

// Helpers that build the expected events, so a case reads as a plain list of keys.
KeyEvent key(KeyCode c, std::uint8_t mods = m::NONE) { return KeyEvent::key(c, mods); }
KeyEvent ch(char32_t c, std::uint8_t mods = m::NONE) { return KeyEvent::character(c, mods); }
// A function key is KeyCode F with its number in the function field, so fn(12) is F12.
KeyEvent fn(std::uint8_t n, std::uint8_t mods = m::NONE) {
  KeyEvent k = KeyEvent::key(K::F, mods);
  k.function = n;
  return k;
}
// Columns and rows here are zero-based: a terminal report of column 10, row 5 is expected as
// column 9, row 4.
MouseEvent mouse(MouseEvent::Kind kind, std::uint16_t col, std::uint16_t row, std::uint8_t mods = m::NONE) {
  MouseEvent e;
  e.kind = kind;
  e.column = col;
  e.row = row;
  e.mods = mods;
  return e;
}

// Lets the decoder's deadlines pass one after another, as the terminal's poll does when no more
// bytes come, until nothing is held.
void settle(InputDecoder& d, std::vector<Event>& out) {
  // At most four deadlines in a row are expired. The check after the loop fails if anything is
  // still held, so a decoder that keeps re-arming its wait is caught.
  for (int i = 0; i < 4; ++i)
    if (const auto due = d.deadline()) d.expire(*due, out);
  EXPECT_FALSE(d.deadline().has_value());
}

// Feeds the chunks at one instant, then settles whatever waits.
std::vector<Event> decode_all(const std::vector<std::string>& chunks) {
  InputDecoder d;
  std::vector<Event> out;
  // Every chunk arrives at the same instant, so no wait runs out before settle.
  const Clock::time_point t0{};
  for (const auto& c : chunks) d.feed(c, t0, out);
  settle(d, out);
  return out;
}

struct Read {
  std::chrono::milliseconds at;
  std::string bytes;
};

// Feeds each read at its time; a deadline that falls between two reads is expired when it falls,
// as the terminal's poll wakes up for it. Then every deadline passes.
std::vector<Event> decode_timed(const std::vector<Read>& reads) {
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0{};
  for (const Read& r : reads) {
    // Expires, in order, each deadline that falls due before this read arrives, as a poll loop
    // would before reading.
    for (auto due = d.deadline(); due && *due <= t0 + r.at; due = d.deadline()) {
      const std::size_t before = out.size();
      d.expire(*due, out);
      // If expiring emitted nothing and left the same deadline, the decoder is still waiting on
      // it; stopping here keeps the loop from spinning forever.
      if (out.size() == before && d.deadline() == due) break;
    }
    d.feed(r.bytes, t0 + r.at, out);
  }
  settle(d, out);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<Event> want;
};

TEST(TermInput, DecodesEveryKeyForm) {
  using MK = MouseEvent::Kind;
  // In CSI modifier forms, the number after ';' is one plus a bit mask: 2 is Shift, 3 is Alt, 5 is
  // Control and 8 is all three. An Esc before any other key adds Alt. In SGR mouse reports, 64 and
  // 65 are wheel up and down, 32 adds drag, 35 is motion with no button, and 16 adds Control, so
  // 80 is Control with wheel up. The 1015 and legacy forms add 32 to the button, so 96 is also
  // wheel up. The legacy form also adds 32 to coordinates: '*' is 42, which gives column 10, shown
  // as 9.
  const std::vector<Case> cases = {
      {"printable", {"aZ ~"}, {ch('a'), ch('Z'), ch(' '), ch('~')}},
      {"utf8", {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"}, {ch(U'é'), ch(U'中'), ch(U'😀')}},
      {"utf8 split across reads", {"\xF0\x9F", "\x98", "\x80" "x"}, {ch(U'😀'), ch('x')}},
      {"enter is CR, ctrl+j is LF", {"\r\n"}, {key(K::Enter), ch('j', m::CONTROL)}},
      {"tab and shift+tab", {"\t\x1b[Z"}, {key(K::Tab), key(K::BackTab, m::SHIFT)}},
      {"backspace both bytes", {"\x7f\x08"}, {key(K::Backspace), key(K::Backspace)}},
      {"ctrl letters", {"\x01\x03\x04\x0c\x12\x17\x1a"},
       {ch('a', m::CONTROL), ch('c', m::CONTROL), ch('d', m::CONTROL), ch('l', m::CONTROL), ch('r', m::CONTROL),
        ch('w', m::CONTROL), ch('z', m::CONTROL)}},
      {"arrows csi and ss3", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOD"},
       {key(K::Up), key(K::Down), key(K::Right), key(K::Left), key(K::Up), key(K::Left)}},
      {"home and end forms", {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~"},
       {key(K::Home), key(K::End), key(K::Home), key(K::End), key(K::Home), key(K::End), key(K::Home), key(K::End)}},
      {"insert delete pages", {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~"},
       {key(K::Insert), key(K::Delete), key(K::PageUp), key(K::PageDown)}},
      {"function keys", {"\x1bOP\x1bOS\x1b[15~\x1b[24~"}, {fn(1), fn(4), fn(5), fn(12)}},
      {"modifier forms", {"\x1b[1;5A\x1b[1;2D\x1b[1;3H\x1b[3;5~\x1b[1;8C\x1b[1;5P"},
       {key(K::Up, m::CONTROL), key(K::Left, m::SHIFT), key(K::Home, m::ALT), key(K::Delete, m::CONTROL),
        key(K::Right, m::SHIFT | m::ALT | m::CONTROL), fn(1, m::CONTROL)}},
      {"alt is an esc prefix", {"\x1b" "a\x1b\x7f\x1b\r\x1b\xC3\xA9"},
       {ch('a', m::ALT), key(K::Backspace, m::ALT), key(K::Enter, m::ALT), ch(U'é', m::ALT)}},
      {"alt+ctrl letter", {"\x1b\x03"}, {ch('c', m::CONTROL | m::ALT)}},
      {"sgr wheel and buttons", {"\x1b[<64;10;5M\x1b[<65;1;1M\x1b[<0;3;4M\x1b[<0;3;4m\x1b[<32;4;4M\x1b[<35;5;5M\x1b[<80;2;2M"},
       {mouse(MK::WheelUp, 9, 4), mouse(MK::WheelDown, 0, 0), mouse(MK::Press, 2, 3), mouse(MK::Release, 2, 3),
        mouse(MK::Drag, 3, 3), mouse(MK::Move, 4, 4), mouse(MK::WheelUp, 1, 1, m::CONTROL)}},
      {"sgr mouse split across reads", {"\x1b[<6", "5;300;2", "00M"}, {mouse(MK::WheelDown, 299, 199)}},
      {"1015 mouse", {"\x1b[96;10;5M\x1b[97;1;1M"}, {mouse(MK::WheelUp, 9, 4), mouse(MK::WheelDown, 0, 0)}},
      {"legacy mouse", {"\x1b[M`*%\x1b[Ma!!"}, {mouse(MK::WheelUp, 9, 4), mouse(MK::WheelDown, 0, 0)}},
      {"unknown sequences dropped whole",
       {"\x1b[?1;2c" "a" "\x1b[201~" "b" "\x1b[I" "\x1b[O" "\x1b[99~" "\x1b[1;5X" "\x1bOz" "\x1b[>0;1u" "c"},
       {ch('a'), ch('b'), ch('c')}},
      {"broken csi keeps the next byte", {"\x1b[12\rx"}, {key(K::Enter), ch('x')}},
      {"invalid utf8 dropped", {"\xFF" "a\xC3(" "\x80"}, {ch('a'), ch('(')}},
      {"esc esc", {"\x1b\x1b[A"}, {key(K::Esc), key(K::Up)}},
      {"esc then key in one read", {"\x1b" "[A", "\x1b"}, {key(K::Up), key(K::Esc)}},
      {"lone esc", {"\x1b"}, {key(K::Esc)}},
      {"unfinished csi at the deadline", {"\x1b["}, {ch('[', m::ALT)}},
      {"unfinished long csi at the deadline", {"x\x1b[1;5"}, {ch('x')}},
  };
  // At the deadline, a bare Esc [ becomes Alt+[ while a longer unfinished CSI is dropped silently.
  // A control byte that breaks a CSI ends it and is still decoded, as the Enter after Esc [ 12
  // shows.
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.chunks), c.want) << c.name;
}

PasteEvent paste(std::string text) { return PasteEvent{std::move(text)}; }

TEST(TermInput, BracketedPasteIsOneEventHoweverItIsRead) {
  // Between ESC [ 200 ~ and ESC [ 201 ~, every byte is text, including escapes, control bytes and
  // invalid UTF-8. Markers and characters may be cut at any byte across reads. Only the exact end
  // marker closes the paste, so ESC [ 202 ~ and an ESC [ 201 followed by another Esc stay in the
  // text.
  const std::vector<Case> cases = {
      {"keys around a paste", {"a\x1b[200~one\r\ntwo\nthree\x1b[201~b"}, {ch('a'), paste("one\r\ntwo\nthree"), ch('b')}},
      {"empty paste", {"\x1b[200~\x1b[201~"}, {paste("")}},
      {"keys, escapes and bad bytes inside are text", {"\x1b[200~\x03\x1b[A\x1b\t\x7f\xff\r\x1b[201~"},
       {paste("\x03\x1b[A\x1b\t\x7f\xff\r")}},
      {"start marker split", {"\x1b", "[20", "0~ab\x1b[201~"}, {paste("ab")}},
      {"end marker split at every byte", {"\x1b[200~ab\x1b", "[", "2", "0", "1", "~c"}, {paste("ab"), ch('c')}},
      {"end marker split inside the text", {"\x1b[200~x\x1b[2", "01~"}, {paste("x")}},
      {"almost an end marker stays text", {"\x1b[200~a\x1b[20", "2~b\x1b[201", "\x1b[201~"},
       {paste("a\x1b[202~b\x1b[201")}},
      {"utf8 split across reads", {"\x1b[200~\xE6\x97", "\xA5\x1b[201~"}, {paste("日")}},
      {"two pastes in one read", {"\x1b[200~p\x1b[201~\x1b[200~q\x1b[201~"}, {paste("p"), paste("q")}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.chunks), c.want) << c.name;
}

TEST(TermInput, SlowPasteIsNeverCut) {
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0{};
  d.feed("\x1b[200~" + std::string(10000, 'x') + "\x1b", t0, out);
  // Inside a paste the wait is PASTE_SILENCE, even with a trailing Esc that would otherwise be
  // settled after ESC_WAIT.
  EXPECT_EQ(d.deadline(), t0 + PASTE_SILENCE);
  // One millisecond short of the silence, nothing may be flushed.
  d.expire(t0 + PASTE_SILENCE - 1ms, out);
  const auto late = t0 + PASTE_SILENCE - 1ms;  // each read comes just before the silence ends
  d.feed("[201", late, out);  // neither ends the paste nor settles an Esc
  EXPECT_TRUE(out.empty());
  d.expire(late + PASTE_SILENCE - 1ms, out);
  // The tilde completes the end marker. The Esc after it lies outside the paste, so it is held and
  // later settled as a key.
  d.feed("~\x1b", late + PASTE_SILENCE - 1ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Event{paste(std::string(10000, 'x'))});
  settle(d, out);  // after the paste an Esc is a key again
  EXPECT_EQ(out.back(), Event{key(K::Esc)});
}

struct TimedCase {
  const char* name;
  std::vector<Read> reads;
  std::vector<Event> want;
};

TEST(TermInput, PasteEndsAtItsMarkerOrAfterSilence) {
  const auto s = PASTE_SILENCE;
  // When PASTE_SILENCE passes with no bytes, the paste closes with what it has. Later bytes are
  // ordinary input, and an end marker that comes after that is dropped like any unknown sequence.
  // A partial end marker still held when the silence ends stays in the pasted text.
  const std::vector<TimedCase> cases = {
      {"end by the marker", {{0ms, "\x1b[200~ab"}, {s - 1ms, "c\x1b[201~d"}}, {paste("abc"), ch('d')}},
      {"slow but steady", {{0ms, "\x1b[200~a"}, {s - 1ms, "b"}, {2 * s - 2ms, "c"}, {3 * s - 3ms, "\x1b[201~d"}},
       {paste("abc"), ch('d')}},
      {"end by silence", {{0ms, "\x1b[200~abc"}, {s + 500ms, "d"}}, {paste("abc"), ch('d')}},
      {"late end marker ignored", {{0ms, "\x1b[200~abc"}, {s + 500ms, "\x1b[201~d"}}, {paste("abc"), ch('d')}},
      {"late end marker in two reads", {{0ms, "\x1b[200~abc"}, {s + 100ms, "\x1b[20"}, {s + 500ms, "1~d"}},
       {paste("abc"), ch('d')}},
      {"silence with half an end marker", {{0ms, "\x1b[200~abc\x1b[20"}, {s + 500ms, "d"}},
       {paste("abc\x1b[20"), ch('d')}},
      {"ctrl+c after the silence", {{0ms, "\x1b[200~half a paste"}, {4s, "\x03"}},
       {paste("half a paste"), ch('c', m::CONTROL)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_timed(c.reads), c.want) << c.name;
}

// A slow link may cut a paste's start marker anywhere after its "[" and pause there.
TEST(TermInput, PasteStartMarkerCutBySlowLinkIsStillAMarker) {
  const std::string marker = "\x1b[200~";
  const std::string rest = "first line\r!ls\r\x1b[201~";
  const std::vector<Event> want = {paste("first line\r!ls\r")};
  // For every cut after the '[', the held part waits CSI_WAIT, which is long enough for the rest
  // to arrive 100 or 400 ms later and still open a paste.
  for (const auto gap : {100ms, 400ms}) {
    for (std::size_t cut = 2; cut < marker.size(); ++cut)
      EXPECT_EQ(decode_timed({{0ms, marker.substr(0, cut)}, {gap, marker.substr(cut) + rest}}), want)
          << "cut after " << cut << " bytes, gap " << gap.count() << " ms";
    // One byte per read, each a gap after the last. With 400 ms gaps the marker's bytes are spread
    // over 1.6 s before the text follows, and they must still count as a marker.
    std::vector<Read> bytewise = {{0ms, "\x1b["}};
    for (std::size_t i = 2; i < marker.size(); ++i) bytewise.push_back({gap * (i - 1), marker.substr(i, 1)});
    bytewise.push_back({gap * (marker.size() - 1), rest});
    EXPECT_EQ(decode_timed(bytewise), want) << "a byte a read, gap " << gap.count() << " ms";
  }
}

// A slow link may also cut it right after its Esc, which is then settled as the Esc key: what
// follows soon and spells the rest of the marker still starts a paste, after that Esc.
TEST(TermInput, PasteStartMarkerCutAfterItsEscIsStillAPasteAfterTheEsc) {
  const std::string rest = "[200~first line\r!touch RAN\rlast line\x1b[201~";
  const std::vector<Event> want = {key(K::Esc), paste("first line\r!touch RAN\rlast line")};
  for (const auto gap : {50ms, 100ms, 400ms}) {
    EXPECT_EQ(decode_timed({{0ms, "\x1b"}, {gap, rest}}), want) << "two reads, gap " << gap.count() << " ms";
    for (std::size_t cut = 1; cut < 5; ++cut)
      EXPECT_EQ(decode_timed({{0ms, "\x1b"}, {gap, rest.substr(0, cut)}, {gap + 50ms, rest.substr(cut)}}), want)
          << "three reads, cut after " << cut << " bytes, gap " << gap.count() << " ms";
  }

  // What typing after a lone Esc produces: the Esc key, then each character on its own.
  const auto typed = [](std::string_view s) {
    std::vector<Event> keys = {key(K::Esc)};
    for (char c : s) keys.push_back(ch(static_cast<char32_t>(c)));
    return keys;
  };
  // A held start of the marker after a settled Esc turns into typed characters when its wait ends,
  // or when a byte arrives that cannot continue the marker, such as 'a' or a new Esc.
  const std::vector<TimedCase> cases = {
      {"esc, then [ and a typed apart", {{0ms, "\x1b"}, {100ms, "["}, {200ms, "a"}}, typed("[a")},
      {"esc, then the marker too late", {{0ms, "\x1b"}, {600ms, "[200~"}}, typed("[200~")},
      {"esc, then half the marker, the rest too late", {{0ms, "\x1b"}, {100ms, "[2"}, {600ms, "00~"}}, typed("[200~")},
      {"a held start is typed when the wait is over", {{0ms, "\x1b"}, {100ms, "[20"}}, typed("[20")},
      {"esc, then a key, then the marker", {{0ms, "\x1b"}, {100ms, "x"}, {200ms, "[200~"}}, typed("x[200~")},
      {"esc, then an arrow", {{0ms, "\x1b"}, {100ms, "\x1b[A"}}, {key(K::Esc), key(K::Up)}},
      {"esc, then [ and an arrow", {{0ms, "\x1b"}, {100ms, "["}, {200ms, "\x1b[A"}},
       {key(K::Esc), ch('['), key(K::Up)}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_timed(c.reads), c.want) << c.name;

  // The terminal's poll sleeps until deadline(): a held start of the marker wakes it when the wait
  // that began with the settled Esc is over.
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0 = Clock::time_point{} + 1s;
  d.feed("\x1b", t0, out);
  d.expire(t0 + ESC_WAIT, out);
  // Once the Esc is settled nothing is held, so the poll may sleep until the next read.
  EXPECT_FALSE(d.deadline().has_value());
  d.feed("[2", t0 + 100ms, out);
  // The window for the rest of the marker is counted from the Esc, not from when "[2" arrived: it
  // is ESC_WAIT plus CSI_WAIT after the Esc.
  EXPECT_EQ(d.deadline(), t0 + ESC_WAIT + CSI_WAIT);
  EXPECT_EQ(out, std::vector<Event>{key(K::Esc)});
}

TEST(TermInput, OnlyASequenceWithItsBracketWaitsLong) {
  // Esc O, the SS3 prefix, keeps the short wait and is settled as Alt+O 100 ms later. Esc [ waits
  // CSI_WAIT and joins bytes that come 400 ms later.
  const std::vector<TimedCase> cases = {
      {"lone esc", {{0ms, "\x1b"}}, {key(K::Esc)}},
      {"esc, then a key after the short wait", {{0ms, "\x1b"}, {100ms, "x"}}, {key(K::Esc), ch('x')}},
      {"esc [ joins its rest", {{0ms, "\x1b["}, {400ms, "A"}}, {key(K::Up)}},
      {"esc [ 1 ; joins its rest", {{0ms, "\x1b[1;"}, {400ms, "5A"}}, {key(K::Up, m::CONTROL)}},
      {"esc [ alone is alt+[ after the long wait", {{0ms, "\x1b["}, {CSI_WAIT + 100ms, "A"}},
       {ch('[', m::ALT), ch('A')}},
      {"esc O keeps the short wait", {{0ms, "\x1bO"}, {100ms, "A"}}, {ch('O', m::ALT), ch('A')}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_timed(c.reads), c.want) << c.name;
}

// The loop sleeps until deadline(): it must name the wait of what is held.
TEST(TermInput, DeadlineFollowsWhatIsHeld) {
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"\x1b", ESC_WAIT}, {"\xC3", ESC_WAIT}, {"\x1bO", ESC_WAIT}, {"\x1b[", CSI_WAIT}, {"\x1b[20", CSI_WAIT},
      {"\x1b[<0;1", CSI_WAIT}, {"\x1b[200~ab", PASTE_SILENCE}, {"\x1b[200~ab\x1b[20", PASTE_SILENCE},
  };
  const Clock::time_point t0 = Clock::time_point{} + 1s;
  for (const auto& [bytes, wait] : cases) {
    InputDecoder d;
    std::vector<Event> out;
    d.feed(bytes, t0, out);
    EXPECT_EQ(d.deadline(), t0 + wait) << testing::PrintToString(bytes);
    // Expiring one millisecond early must emit nothing, so no deadline is earlier than the real
    // wait.
    d.expire(t0 + wait - 1ms, out);
    EXPECT_TRUE(out.empty()) << testing::PrintToString(bytes);
  }
}

TEST(TermInput, LoneEscWaitsThenBecomesEsc) {
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0 = Clock::time_point{} + 1s;
  d.feed("\x1b", t0, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(d.deadline().has_value());
  EXPECT_EQ(*d.deadline(), t0 + ESC_WAIT);

  d.expire(t0 + ESC_WAIT - 1ms, out);  // too early: still waiting
  EXPECT_TRUE(out.empty());
  // Exactly at the deadline, the Esc comes out as the Esc key and nothing stays held.
  d.expire(t0 + ESC_WAIT, out);
  EXPECT_EQ(out, std::vector<Event>{key(K::Esc)});
  EXPECT_FALSE(d.deadline().has_value());
}

TEST(TermInput, EscFollowedInTimeJoinsTheSequence) {
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0{};
  d.feed("\x1b", t0, out);
  d.feed("[", t0 + 10ms, out);
  d.feed("B", t0 + 20ms, out);
  EXPECT_EQ(out, std::vector<Event>{key(K::Down)});
}

TEST(TermInput, KeyArrivingAfterTheWaitDoesNotJoinTheEsc) {
  // The caller missed the deadline; the held Esc is still its own key, not Alt+x.
  InputDecoder d;
  std::vector<Event> out;
  const Clock::time_point t0{};
  d.feed("\x1b", t0, out);
  // feed notices on its own that the wait has passed: it settles the Esc first and reads x alone.
  d.feed("x", t0 + ESC_WAIT + 5ms, out);
  EXPECT_EQ(out, (std::vector<Event>{key(K::Esc), ch('x')}));
}

TEST(TermInput, EndlessSequenceIsNotHeldForever) {
  InputDecoder d;
  std::vector<Event> out;
  // An Esc [ followed by 200 parameter bytes is given up at once, with no deadline and no event,
  // so the 'a' after it decodes normally and input never stalls.
  d.feed("\x1b[" + std::string(200, ';'), Clock::time_point{}, out);
  EXPECT_FALSE(d.deadline().has_value());
  d.feed("a", Clock::time_point{}, out);
  EXPECT_EQ(out, std::vector<Event>{ch('a')});
}

// A terminal hands over its bytes in reads cut anywhere, so any cutting of the same bytes, read with
// no time passing between the reads, gives the events of reading them whole.
TEST(TermInput, EveryCuttingOfTheBytesGivesTheSameEvents) {
  using MK = MouseEvent::Kind;
  struct Piece {
    std::string bytes;
    std::vector<Event> events;
  };
  // Each piece decodes the same whatever follows it, so a run of them decodes to their events in turn.
  const std::vector<Piece> pieces = {
      {"a", {ch('a')}},
      {"Z~ ", {ch('Z'), ch('~'), ch(' ')}},
      {"\r\n\t", {key(K::Enter), ch('j', m::CONTROL), key(K::Tab)}},
      {"\x7f\x03", {key(K::Backspace), ch('c', m::CONTROL)}},
      {"\xC3\xA9", {ch(U'é')}},
      {"\xE4\xB8\xAD", {ch(U'中')}},
      {"\xF0\x9F\x98\x80", {ch(U'😀')}},
      {"\x1b" "a", {ch('a', m::ALT)}},
      {"\x1b\xF0\x9F\x98\x80", {ch(U'😀', m::ALT)}},
      {"\x1b\x7f", {key(K::Backspace, m::ALT)}},
      {"\x1b[A", {key(K::Up)}},
      {"\x1b[1;5C", {key(K::Right, m::CONTROL)}},
      {"\x1bOB", {key(K::Down)}},
      {"\x1bOP", {fn(1)}},
      {"\x1b[5;2~", {key(K::PageUp, m::SHIFT)}},
      {"\x1b[24~", {fn(12)}},
      {"\x1b[Z", {key(K::BackTab, m::SHIFT)}},
      {"\x1b[<64;10;5M", {mouse(MK::WheelUp, 9, 4)}},
      {"\x1b[<0;300;200m", {mouse(MK::Release, 299, 199)}},
      {"\x1b[<48;4;4M", {mouse(MK::Drag, 3, 3, m::CONTROL)}},
      {"\x1b[97;1;1M", {mouse(MK::WheelDown, 0, 0)}},
      {"\x1b[M`*%", {mouse(MK::WheelUp, 9, 4)}},
      {"\x1b[M \xFF\xC3", {mouse(MK::Press, 222, 162)}},  // coordinates past 95 look like UTF-8
      {"\x1b[?1;2c", {}},
      {"\x1b[200~p\x1bq\r\x1b[201~", {paste("p\x1bq\r")}},
      {"\x1b[201~", {}},  // an end marker with no paste open is an unknown sequence
      {"\x1b[12\rx", {key(K::Enter), ch('x')}},
      {"\xFF", {}},
      {"\xC3(", {ch('(')}},
      {"\xED\xA0\x80", {}},  // a UTF-16 surrogate is no character
      {"\x1b\x1b[B", {key(K::Esc), key(K::Down)}},
  };
  // What may end the input: bytes that wait for more, settled at the deadline.
  const std::vector<Piece> endings = {
      {"", {}},
      {"\x1b", {key(K::Esc)}},
      {"\x1b[", {ch('[', m::ALT)}},
      {"\x1bO", {ch('O', m::ALT)}},
      {"\x1b[<0;1", {}},
  };

  // A fixed seed makes every round the same on each run, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // Draws uniformly from 0 to n-1, so n must be at least 1.
  const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const Clock::time_point t0{};
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    std::vector<Event> want;
    // Each round joins 1 to 30 random pieces plus one ending, and joins their expected events in
    // the same order.
    for (std::size_t n = 1 + below(30); n > 0; --n) {
      const Piece& p = pieces[below(pieces.size())];
      bytes += p.bytes;
      want.insert(want.end(), p.events.begin(), p.events.end());
    }
    const Piece& end = endings[below(endings.size())];
    bytes += end.bytes;
    want.insert(want.end(), end.events.begin(), end.events.end());
    // The uncut input must decode as expected before any cutting is compared with it.
    ASSERT_EQ(decode_all({bytes}), want) << testing::PrintToString(bytes);

    // Random cut points (a repeated one is an empty read), and one byte per read.
    std::vector<std::vector<std::size_t>> cuttings;
    for (int c = 0; c < 8; ++c) {
      // Up to bytes.size() cut points, each anywhere from 0 to the end. Sorting keeps the substr
      // ranges in order, and a repeated cut gives an empty read.
      std::vector<std::size_t> cuts(below(bytes.size() + 1));
      for (auto& cut : cuts) cut = below(bytes.size() + 1);
      std::sort(cuts.begin(), cuts.end());
      cuttings.push_back(std::move(cuts));
    }
    // Cutting at every index gives one byte per read, after a first empty read at cut 0.
    std::vector<std::size_t> every(bytes.size());
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    cuttings.push_back(std::move(every));

    for (const auto& cuts : cuttings) {
      InputDecoder d;
      std::vector<Event> got;
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        d.feed(std::string_view(bytes).substr(from, cut - from), t0, got);
        d.expire(t0, got);  // the caller's poll woke up before any deadline
        from = cut;
      }
      // The bytes after the last cut are the final read, and then every wait is settled.
      d.feed(std::string_view(bytes).substr(from), t0, got);
      settle(d, got);
      ASSERT_EQ(got, want) << testing::PrintToString(bytes) << " cut at " << testing::PrintToString(cuts);
    }
  }
}

}  // namespace
}  // namespace qh::tui::term
