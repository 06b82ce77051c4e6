// Drives the terminal layer on whatever terminal it is started on, for the pseudo-terminal tests:
// takes the terminal over as run() does, draws one frame ("ready"), logs every event it reads to
// the file named by its argument, and gives the terminal back when it reads "q" (or, then ending
// by it, on a terminating signal). On "s" it stops looking at the terminal for a minute, as if
// stuck in a save: a temporary file beside the log, "<log>.tmp", is marked as being written. On
// "m" it starts a program listed as an MCP server is ("sleep 1011"), and logs "server <pid>".
#include <cstdio>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "core/process.h"
#include "core/running_groups.h"
#include "core/temp_marks.h"
#include "tui/term/terminal.h"

using namespace qh::tui::term;

namespace {

std::string describe(const Event& e, Terminal& t) {
  if (const auto* k = std::get_if<KeyEvent>(&e)) {
    switch (k->code) {
      case KeyCode::Char: return "char " + std::to_string(static_cast<unsigned>(k->ch)) + " " + std::to_string(k->mods);
      case KeyCode::Up: return "up " + std::to_string(k->mods);
      case KeyCode::Esc: return "esc";
      case KeyCode::Enter: return "enter";
      default: return "key " + std::to_string(static_cast<unsigned>(k->code));
    }
  }
  if (const auto* m = std::get_if<MouseEvent>(&e))
    return "mouse " + std::to_string(static_cast<unsigned>(m->kind)) + " " + std::to_string(m->column) + " " +
           std::to_string(m->row);
  if (const auto* p = std::get_if<PasteEvent>(&e)) {
    std::string text = "paste ";
    for (const char c : p->text) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      text += static_cast<unsigned char>(c) < 0x20 ? std::string(hex) : std::string(1, c);
    }
    return text;
  }
  const auto size = t.size();
  return size ? "resize " + std::to_string(size->width) + "x" + std::to_string(size->height) : "resize ?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  auto opened = Terminal::open();
  if (!opened) {
    std::printf("raw: %s\n", opened.error().c_str());
    return 2;
  }
  Terminal& term = **opened;
  if (auto r = term.enter_screen(); !r) return 3;
  auto size = term.size();
  if (!size) return 4;
  Surface surface(term, *size);
  if (!surface.draw([](Frame& f) { f.buffer().set_string(0, 0, "ready", {}, f.area().width); })) return 5;

  std::FILE* log = std::fopen(argv[1], "w");
  if (log == nullptr) return 6;
  // Where the log is: the stuck save's temporary file goes beside it.
  const std::string log_path = argv[1];
  const std::size_t slash = log_path.rfind('/');
  const int folder = ::open(slash == std::string::npos ? "." : log_path.substr(0, slash).c_str(),
                            O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string temp_name = log_path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
  std::optional<qh::core::TempFileMark> temp_mark;
  std::optional<qh::core::Child> server;
  for (;;) {
    auto ready = term.poll_event(std::chrono::milliseconds(100));
    if (const int sig = term.quit_signal(); sig != 0) {
      // As run() does: leave the loop, give the terminal back, then end by the signal.
      std::fclose(log);
      term.restore();
      Terminal::end_by_signal(sig);
    }
    if (!ready) return 7;
    if (!*ready) continue;
    const auto event = term.read_event();
    if (!event) continue;
    if (const auto* k = std::get_if<KeyEvent>(&*event); k && k->code == KeyCode::Char && k->ch == U'q') break;
    if (const auto* k = std::get_if<KeyEvent>(&*event); k && k->code == KeyCode::Char && k->ch == U'm') {
      qh::core::SpawnOptions options;
      options.argv = {"sleep", "1011"};
      options.out = qh::core::Stdio::Null;
      options.err = qh::core::Stdio::Null;
      options.kill_whole_group = true;
      options.listed_in = &qh::core::running_servers();
      auto started = qh::core::Child::spawn(options);
      if (!started) return 8;
      server.emplace(std::move(started).value());
      std::fprintf(log, "server %d\n", static_cast<int>(server->pid()));
      std::fflush(log);
      continue;
    }
    if (const auto* k = std::get_if<KeyEvent>(&*event); k && k->code == KeyCode::Char && k->ch == U's') {
      // A loop held up elsewhere: it does not look at the terminal for a long while.
      temp_mark.emplace(folder, temp_name);
      ::close(::openat(folder, temp_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::fprintf(log, "held\n");
      std::fflush(log);
      std::this_thread::sleep_for(std::chrono::seconds(60));
      continue;
    }
    std::fprintf(log, "%s\n", describe(*event, term).c_str());
    std::fflush(log);
  }
  std::fclose(log);
  term.restore();
  return 0;
}
