#include "tui/app/main_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/app_harness.h"

namespace qh::tui {
namespace {

using agent::AgentEvent;
using agent::DoneSignal;
using term::KeyCode;
using term::KeyEvent;
using term::MouseEvent;
namespace mods = term::modifiers;

class FakeScreen : public term::Screen {
 public:
  core::Result<term::Rect> size() override { return area; }
  core::Result<void> write(std::string_view bytes) override {
    if (write_error) return core::fail(*write_error);
    written += bytes.size();
    return {};
  }
  term::Rect area{0, 0, 80, 24};
  std::optional<std::string> write_error;
  std::size_t written = 0;
};

// One waiting poll of the loop: `before` runs first (the world changing while the loop waits), then
// the poll reports `event`, or nothing; `more` are events that arrived with it, which polls that do
// not wait report next. When the script runs out the poll fails, ending the loop.
struct Step {
  std::function<void()> before;
  std::optional<term::Event> event;
  std::vector<term::Event> more;
};

class ScriptedEvents : public EventSource {
 public:
  explicit ScriptedEvents(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  core::Result<bool> poll_event(std::chrono::milliseconds timeout) override {
    if (timeout == std::chrono::milliseconds(0)) return !pending_.empty();
    EXPECT_EQ(timeout, EVENT_WAIT);
    EXPECT_TRUE(pending_.empty()) << "a waiting poll with events left";
    if (steps_.empty()) return core::fail("script over");
    Step step = std::move(steps_.front());
    steps_.pop_front();
    if (step.before) step.before();
    if (step.event) pending_.push_back(std::move(*step.event));
    for (auto& e : step.more) pending_.push_back(std::move(e));
    return !pending_.empty();
  }
  std::optional<term::Event> read_event() override {
    if (pending_.empty()) return std::nullopt;
    term::Event e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }

 private:
  std::deque<Step> steps_;
  std::deque<term::Event> pending_;
};

Step idle() { return Step{}; }
Step key(KeyEvent k) { return Step{nullptr, term::Event{k}, {}}; }
Step wheel(MouseEvent::Kind kind) { return Step{nullptr, term::Event{MouseEvent{kind, 3, 4, mods::NONE}}, {}}; }
Step world(std::function<void()> f) { return Step{std::move(f), std::nullopt, {}}; }
const KeyEvent kCtrlC = KeyEvent::character(U'c', mods::CONTROL);

struct Harness : test::AppHarness {
  std::optional<std::string> run(std::vector<Step> steps) {
    ScriptedEvents source(std::move(steps));
    term::Surface surface(screen, screen.area);
    MainLoop loop(surface, screen, source, cache);
    auto result = loop.run(app);
    frames = loop.frames_drawn();
    shown = surface.shown();
    return result;
  }

  std::string shown_text() const {
    std::string text;
    for (std::uint16_t y = 0; y < shown.area().height; ++y) text += shown.row_text(y) + "\n";
    return text;
  }

  FakeScreen screen;
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'500'000'000'000)};  // a spinner step starts here
  DrawCache cache{[this] { return wall; }};
  std::uint64_t frames = 0;
  term::Buffer shown;
};

TEST(RunApp, IdlePassesDrawNothingNew) {
  Harness h;
  EXPECT_EQ(h.run({idle(), idle(), idle(), idle(), key(kCtrlC)}), std::nullopt);
  EXPECT_EQ(h.frames, 1u);
  EXPECT_NE(h.shown_text().find("Your tiny coding buddy"), std::string::npos);
}

TEST(RunApp, KeysAndWheelStepsDrawButMouseMotionDoesNot) {
  Harness h;
  h.app.scroll = 65534;
  auto result = h.run({
      key(KeyEvent::character(U'h')), idle(), key(KeyEvent::character(U'i')),
      wheel(MouseEvent::Kind::Move), wheel(MouseEvent::Kind::Press), wheel(MouseEvent::Kind::WheelLeft),
      wheel(MouseEvent::Kind::WheelUp), wheel(MouseEvent::Kind::WheelUp),
  });
  EXPECT_EQ(result, "Event poll error: script over");
  EXPECT_EQ(h.app.scroll, 65535);  // saturates
  EXPECT_EQ(h.frames, 5u);          // the first, two keys, two wheel steps
  EXPECT_NE(h.shown_text().find("hi"), std::string::npos);

  Harness down;
  down.app.scroll = 4;
  down.run({wheel(MouseEvent::Kind::WheelDown), wheel(MouseEvent::Kind::WheelDown)});
  EXPECT_EQ(down.app.scroll, 0);
}

TEST(RunApp, EveryWaitingTerminalEventIsAppliedBeforeTheNextFrame) {
  Harness h;
  auto result = h.run({
      Step{nullptr, term::Event{KeyEvent::character(U'h')},
           {term::Event{KeyEvent::character(U'i')}, term::Event{term::PasteEvent{" there\r\nsecond"}},
            term::Event{MouseEvent{MouseEvent::Kind::WheelUp, 3, 4, mods::NONE}}}},
      idle(),
  });
  EXPECT_EQ(result, "Event poll error: script over");
  EXPECT_EQ(h.frames, 2u);  // the first, then one for the whole burst
  EXPECT_EQ(h.app.input, "hi there\nsecond");
  EXPECT_EQ(h.app.scroll, SCROLL_STEP);
  EXPECT_NE(h.shown_text().find("[2L] second"), std::string::npos);

  // Ctrl+C inside a burst ends the loop there: what follows it is not applied.
  Harness quit;
  result = quit.run({Step{nullptr, term::Event{KeyEvent::character(U'a')},
                          {term::Event{kCtrlC}, term::Event{KeyEvent::character(U'b')}}}});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(quit.app.input, "a");
  EXPECT_EQ(quit.frames, 1u);
}

TEST(RunApp, AgentEventsOfOnePassCostOneFrame) {
  Harness h;
  h.app.scroll = 5;
  auto result = h.run({
      world([&] {
        h.events->send(AgentEvent::ModelSelected{"Gemini 2.5 Pro"});
        h.events->send(AgentEvent::TokenUsage{10, 5, 15, 0});
      }),
      idle(),
      world([&] {
        h.events->send(AgentEvent::Text{"first reply"});
        h.events->send(AgentEvent::ToolCall{"read_file", {{"path", "a.txt"}}});
        h.events->send(AgentEvent::Status{"RATE:budget line"});
      }),
      idle(),
  });
  EXPECT_EQ(result, "Event poll error: script over");
  EXPECT_EQ(h.frames, 3u);
  EXPECT_EQ(h.app.scroll, 0);
  EXPECT_EQ(h.app.status, "Gemini 2.5 Pro");
  EXPECT_EQ(h.app.rate_text, "budget line");
  ASSERT_EQ(h.app.messages.size(), 2u);
  EXPECT_EQ(h.app.messages[1].text, "read_file(path=a.txt)");
  EXPECT_NE(h.shown_text().find("first reply"), std::string::npos);
}

TEST(RunApp, TokenReportAloneKeepsTheView) {
  Harness h;
  h.app.push(ChatMessageKind::User, "q");
  h.app.scroll = 5;
  h.run({world([&] { h.events->send(AgentEvent::TokenUsage{1, 1, 2, 0}); })});
  EXPECT_EQ(h.app.scroll, 5);
}

TEST(RunApp, OneDoneSignalPerPass) {
  Harness h;
  h.app.busy = true;
  bool busy_after_first = false;
  h.run({
      world([&] {
        h.done->send(DoneSignal{});
        h.done->send(DoneSignal{});
      }),
      world([&] {
        busy_after_first = h.app.busy;
        h.app.busy = true;  // as a new prompt would
      }),
  });
  EXPECT_FALSE(busy_after_first);
  EXPECT_FALSE(h.app.busy);  // the second signal was taken by the next pass
  EXPECT_EQ(h.app.status, "Ready");
}

TEST(RunApp, SpinnerStepsAndResizesDrawWithoutEvents) {
  Harness h;
  h.app.busy = true;
  h.app.status = "Gemini 2.5 Pro";
  h.run({
      idle(), world([&] { h.wall += std::chrono::milliseconds(100); }),  // same step: nothing new
      world([&] { h.wall += std::chrono::milliseconds(300); }),          // next step
      idle(), world([&] { h.screen.area = term::Rect{0, 0, 60, 20}; }),
  });
  EXPECT_EQ(h.frames, 3u);  // first, spinner step, resize
  EXPECT_EQ(h.shown.area(), (term::Rect{0, 0, 60, 20}));

  Harness idle_app;  // the spinner shows only while busy
  idle_app.run({world([&] { idle_app.wall += std::chrono::milliseconds(900); }), idle()});
  EXPECT_EQ(idle_app.frames, 1u);
}

TEST(RunApp, CtrlCWhileIdleEndsAtOnceWithoutTakingEvents) {
  Harness h;
  auto result = h.run({Step{[&] { h.events->send(AgentEvent::Text{"late"}); }, term::Event{kCtrlC}, {}}});
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(h.app.messages.empty());
}

TEST(RunApp, QuitFlagEndsAfterThePass) {
  Harness h;
  auto result = h.run({Step{[&] { h.events->send(AgentEvent::Text{"applied"}); },
                            term::Event{KeyEvent::character(U'd', mods::CONTROL)}, {}}});
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(h.app.messages.size(), 1u);  // the rest of the pass ran
}

TEST(RunApp, CtrlCWhileBusyCancelsAndGoesOn) {
  Harness h;
  h.app.busy = true;
  auto result = h.run({key(kCtrlC), key(kCtrlC)});
  EXPECT_EQ(result, std::nullopt);
  ASSERT_EQ(h.app.messages.size(), 1u);
  EXPECT_EQ(h.app.messages[0].text, "Cancelled.");
}

TEST(RunApp, DrawFailureEndsTheLoop) {
  Harness h;
  h.screen.write_error = "Broken pipe (os error 32)";
  EXPECT_EQ(h.run({idle()}), "Draw error: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace qh::tui
