#pragma once
// The shell escape: an input line beginning with "!" runs the rest as a shell command line on the
// interface thread and shows its output in the chat.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qh::tui {

struct App;

// Lets the interface live through a shell escape. The main loop provides one: it draws the frame
// with the echo before the command starts and reads the terminal while it runs.
class ShellWatcher {
 public:
  virtual ~ShellWatcher() = default;
  // The echo is in the chat and the header shows the command as work in progress.
  virtual void started(const App& app) = 0;
  // Asked at least every 100 ms while the command runs; true stops it.
  virtual bool stop_requested(const App& app) = 0;
};

// The header's status while a shell escape runs.
inline constexpr std::string_view SHELL_STATUS = "Running shell command";

// What the chat shows of a run_command result: the trimmed standard output on success, "Error: {}"
// for a failure to run, else standard output and, after a line break, standard error when there is
// any. Empty for a result that is not an object.
std::string shell_output_text(const nlohmann::json& result);

// Carries out a submitted line (already trimmed) that begins with "!": the usage line when no
// command follows; otherwise the echo, the command run through run_command (held until it ends or
// times out), its output as a ToolResult line when not empty, and a note to the worker that the
// command ran. The output itself is not sent. With app.shell_watcher the command can be stopped
// (its whole process group): what it wrote so far is shown, then the Status "Cancelled.".
void run_shell_escape(App& app, std::string_view line);

}  // namespace qh::tui
