/*
 * Tests ShellWatch, the ShellWatcher used by the main loop. While a shell escape runs, it draws
 * the interface to a Surface and polls the terminal's EventSource. Ctrl+C, Esc or a quit request
 * stops the command. Other events are held, and afterwards ShellWatch serves them as an
 * EventSource itself, in their order. RecordingScreen gives a fixed 80x24 screen and discards
 * writes; QueueEvents feeds events the test scripts.
 */
#include "tui/app/shell_watch.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/app_harness.h"
#include "support/temp_dir.h"

namespace qh::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;
using term::MouseEvent;
namespace mods = term::modifiers;
using Kind = ChatMessageKind;

class RecordingScreen : public term::Screen {
 public:
  core::Result<term::Rect> size() override { return term::Rect{0, 0, 80, 24}; }
  core::Result<void> write(std::string_view) override { return {}; }
};

// The terminal as the watch reads it: a queue, filled by `on_poll` as the world changes.
class QueueEvents : public EventSource {
 public:
  // on_poll runs before the queue is checked, so a test can add events at the moment the watch
  // polls.
  core::Result<bool> poll_event(std::chrono::milliseconds) override {
    if (on_poll) on_poll();
    return !queue.empty();
  }
  std::optional<term::Event> read_event() override {
    if (queue.empty()) return std::nullopt;
    term::Event e = queue.front();
    queue.pop_front();
    return e;
  }
  bool quit_requested() override { return quit; }

  std::deque<term::Event> queue;
  std::function<void()> on_poll;
  bool quit = false;
};

term::Event key(KeyEvent k) { return term::Event{k}; }
const term::Event kA = key(KeyEvent::character(U'a'));
const term::Event kB = key(KeyEvent::character(U'b'));
const term::Event kWheel = term::Event{MouseEvent{MouseEvent::Kind::WheelUp, 1, 1, mods::NONE}};

// The rows of the drawn buffer as text, one line each.
std::string screen_text(const term::Buffer& b) {
  std::string text;
  for (std::uint16_t y = 0; y < b.area().height; ++y) text += b.row_text(y) + "\n";
  return text;
}

TEST(ShellWatch, CtrlCEscOrASignalStopTheCommandAndOtherEventsComeAfter) {
  test::TempDir dir;
  // Named from the folder the command runs in: the whole command fits the 80 columns below
  // wherever the temporary folder is.
  test::ScopedCwd cwd(dir.path());
  const std::filesystem::path marker = dir.path() / "marker";
  // The marker path is relative, so the command text stays short enough to be found on one
  // 80-column row.
  const std::string command = "sh -c 'echo part; : > marker; sleep 60'";
  struct Case {
    const char* name;
    std::optional<term::Event> stop_key;  // none: a terminating signal
  };
  const Case cases[] = {
      {"Ctrl+C", key(KeyEvent::character(U'c', mods::CONTROL))},
      {"Esc", key(KeyEvent::key(KeyCode::Esc))},
      {"signal", std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    test::AppHarness w;
    RecordingScreen screen;
    term::Surface surface(screen, term::Rect{0, 0, 80, 24});
    DrawCache cache;
    QueueEvents terminal;
    ShellWatch watch(surface, terminal, cache);
    w.app.shell_watcher = &watch;

    // Typed while it runs: a key and the wheel before the stop, a key after it.
    std::string seen_while_running;
    bool typed = false;
    // Acts once, at the first poll after the marker exists: it captures the screen while the
    // command runs, then queues a key and a wheel event, the stop (a key, or quit for the signal
    // case), and a key after it.
    terminal.on_poll = [&] {
      if (typed || !std::filesystem::exists(marker)) return;
      typed = true;
      seen_while_running = screen_text(surface.shown());
      terminal.queue = {kA, kWheel};
      if (c.stop_key) {
        terminal.queue.push_back(*c.stop_key);
      } else {
        terminal.quit = true;
      }
      terminal.queue.push_back(kB);
    };
    // submit returns only after the command has ended or been stopped.
    w.submit("!" + command);

    EXPECT_NE(seen_while_running.find("!" + command), std::string::npos) << c.name << "\n" << seen_while_running;
    EXPECT_NE(seen_while_running.find(SHELL_STATUS), std::string::npos) << c.name << "\n" << seen_while_running;
    EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{Kind::User, "!" + command},
                                                        {Kind::ToolResult, "part"},
                                                        {Kind::Status, "Cancelled."}}))
        << c.name;

    // The main loop reads the held events first, then the rest; the stop key itself is used up.
    std::vector<term::Event> after;
    // Stops the scripted typing so the draining loop below sees only held and queued events.
    terminal.on_poll = nullptr;
    while (true) {
      auto ready = watch.poll_event(EVENT_WAIT);
      ASSERT_TRUE(ready.ok());
      if (!*ready) break;
      after.push_back(*watch.read_event());
    }
    // The stop key is consumed; events from before and after it both arrive, in order.
    EXPECT_EQ(after, (std::vector<term::Event>{kA, kWheel, kB})) << c.name;
  }
}

// The keys are queued before the command starts and none is a stop key, so the command ends by
// itself and both keys are delivered afterwards, then nothing.
TEST(ShellWatch, ACommandThatEndsByItselfKeepsEveryKey) {
  test::AppHarness w;
  RecordingScreen screen;
  term::Surface surface(screen, term::Rect{0, 0, 80, 24});
  DrawCache cache;
  QueueEvents terminal;
  terminal.queue = {kA, kB};
  ShellWatch watch(surface, terminal, cache);
  w.app.shell_watcher = &watch;
  w.submit("!echo done");
  EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{Kind::User, "!echo done"}, {Kind::ToolResult, "done"}}));
  ASSERT_TRUE(*watch.poll_event(EVENT_WAIT));
  EXPECT_EQ(watch.read_event(), kA);
  EXPECT_EQ(watch.read_event(), kB);
  EXPECT_FALSE(*watch.poll_event(EVENT_WAIT));
}

}  // namespace
}  // namespace qh::tui
