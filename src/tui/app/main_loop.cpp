#include "tui/app/main_loop.h"

#include <variant>

#include "tui/app/agent_events.h"
#include "tui/app/shell_watch.h"
#include "tui/input/keys.h"
#include "tui/input/paste.h"

namespace qh::tui {
namespace {

// The program's event source: the terminal itself.
class TerminalEvents final : public EventSource {
 public:
  explicit TerminalEvents(term::Terminal& terminal) : terminal_(terminal) {}
  core::Result<bool> poll_event(std::chrono::milliseconds timeout) override { return terminal_.poll_event(timeout); }
  std::optional<term::Event> read_event() override { return terminal_.read_event(); }
  bool quit_requested() override { return terminal_.quit_signal() != 0 || terminal_.closed(); }

 private:
  term::Terminal& terminal_;
};

bool gauge_shown(const App& app) { return app.total_input_tokens + app.total_output_tokens != 0; }

// Applies one terminal event; true when it may have changed what is shown.
bool apply_terminal_event(App& app, const term::Event& event, bool& quit_now) {
  if (const auto* key = std::get_if<term::KeyEvent>(&event)) {
    quit_now = handle_key(app, *key);
    return true;
  }
  if (const auto* mouse = std::get_if<term::MouseEvent>(&event)) {
    using Kind = term::MouseEvent::Kind;
    if (mouse->kind == Kind::WheelUp) {
      scroll_up(app);
      return true;
    }
    if (mouse->kind == Kind::WheelDown) {
      scroll_down(app);
      return true;
    }
    return false;  // clicks, drags, motion and sideways wheel change nothing
  }
  if (const auto* paste = std::get_if<term::PasteEvent>(&event)) {
    handle_paste(app, paste->text);
    return true;
  }
  return false;  // a resize is noticed through the screen size
}

}  // namespace

MainLoop::MainLoop(term::Surface& surface, term::Screen& screen, EventSource& events, DrawCache& cache)
    : surface_(surface), screen_(screen), events_(events), cache_(cache) {}

bool MainLoop::frame_is_stale(const App& app) {
  auto size = screen_.size();
  if (!size || !(*size == surface_.area())) return true;  // a failing size query is the draw's to report
  if (app.busy && shown_spinner_ != spinner_frame(cache_.now())) return true;
  if (gauge_shown(app) && shown_threshold_ != cache_.threshold.get(app.config_generation)) return true;
  return false;
}

void MainLoop::remember_shown(const App& app) {
  shown_spinner_ = app.busy ? std::optional<std::size_t>(spinner_frame(cache_.now())) : std::nullopt;
  shown_threshold_ = gauge_shown(app) ? std::optional<std::uint32_t>(cache_.threshold.get(app.config_generation))
                                      : std::nullopt;
}

core::Result<void> MainLoop::run(App& app) {
  bool changed = true;
  for (;;) {
    if (changed || frame_is_stale(app)) {
      // Taken before painting, so a step that falls during the paint is drawn by the next pass.
      remember_shown(app);
      auto drawn = surface_.draw([&](term::Frame& frame) { draw(frame, app, cache_); });
      // A frame cut short because leaving has begun (a signal, the terminal's end) is no error.
      if (!drawn) return events_.quit_requested() ? core::Result<void>{} : core::fail("Draw error: " + drawn.error());
      ++frames_;
    }
    changed = false;

    // Every event already waiting is applied before the next frame, so a burst of input (a paste
    // without brackets, a held key) costs one frame, not one each.
    auto ready = events_.poll_event(EVENT_WAIT);
    while (true) {
      if (events_.quit_requested()) return {};  // before a failure the lost terminal may cause
      if (!ready) return core::fail("Event poll error: " + ready.error());
      if (!*ready) break;
      if (auto event = events_.read_event()) {
        bool quit_now = false;
        if (apply_terminal_event(app, *event, quit_now)) changed = true;
        if (quit_now) return {};
      }
      ready = events_.poll_event(std::chrono::milliseconds(0));
    }

    if (apply_pending_events(app) > 0) changed = true;
    if (take_done_signal(app)) changed = true;
    if (app.should_quit) return {};
  }
}

core::Result<void> run_app(term::Surface& surface, term::Terminal& terminal, App& app) {
  DrawCache cache;
  TerminalEvents terminal_events(terminal);
  ShellWatch events(surface, terminal_events, cache);
  struct Unset {
    App& app;
    ~Unset() { app.shell_watcher = nullptr; }
  } unset{app};
  app.shell_watcher = &events;
  return MainLoop(surface, terminal, events, cache).run(app);
}

}  // namespace qh::tui
