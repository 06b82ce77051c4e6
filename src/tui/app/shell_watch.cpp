/*
 * Sits between the main loop and the terminal's event source while a shell escape runs.
 * stop_requested drains every waiting terminal event without blocking: Esc or Ctrl+C stops the
 * command, and every other event is queued in held_. Afterwards poll_event and read_event hand
 * back held_ in arrival order before asking the underlying source.
 */
#include "tui/app/shell_watch.h"

#include <utility>
#include <variant>

namespace qh::tui {
namespace {

bool stops_command(const term::Event& event) {
  const auto* key = std::get_if<term::KeyEvent>(&event);
  if (key == nullptr) return false;
  if (key->code == term::KeyCode::Esc) return true;
  // Ctrl+C counts only with CONTROL as the sole modifier.
  return key->code == term::KeyCode::Char && key->ch == U'c' && key->mods == term::modifiers::CONTROL;
}

}  // namespace

ShellWatch::ShellWatch(term::Surface& surface, EventSource& events, DrawCache& cache)
    : surface_(surface), events_(events), cache_(cache) {}

void ShellWatch::started(const App& app) {
  // Cleared so that a read failure during an earlier command does not stop reading now.
  read_failed_ = false;
  paint(app);
}

bool ShellWatch::stop_requested(const App& app) {
  if (events_.quit_requested()) return true;
  while (!read_failed_) {
    auto ready = events_.poll_event(std::chrono::milliseconds(0));
    if (!ready) {
      read_failed_ = true;  // the main loop meets the failure again once the command has ended
      break;
    }
    if (!*ready) break;
    auto event = events_.read_event();
    if (!event) break;
    if (stops_command(*event)) return true;
    held_.push_back(std::move(*event));
  }
  // Repaints at most once per spinner step.
  if (spinner_frame(cache_.now()) != shown_spinner_) paint(app);
  return false;
}

void ShellWatch::paint(const App& app) {
  shown_spinner_ = spinner_frame(cache_.now());
  // A failed frame is the main loop's to report: it draws again once the command has ended.
  (void)surface_.draw([&](term::Frame& frame) { draw(frame, app, cache_); });
}

core::Result<bool> ShellWatch::poll_event(std::chrono::milliseconds timeout) {
  // Held events report ready at once, whatever the timeout.
  if (!held_.empty()) return true;
  return events_.poll_event(timeout);
}

std::optional<term::Event> ShellWatch::read_event() {
  if (held_.empty()) return events_.read_event();
  term::Event event = std::move(held_.front());
  held_.pop_front();
  return event;
}

}  // namespace qh::tui
