#pragma once
// The shell escape: an input line beginning with "!" runs the rest as a shell command line on the
// interface thread and shows its output in the chat.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qh::tui {

struct App;

// What the chat shows of a run_command result: the trimmed standard output on success, "Error: {}"
// for a failure to run, else standard output and, after a line break, standard error when there is
// any. Empty for a result that is not an object.
std::string shell_output_text(const nlohmann::json& result);

// Carries out a submitted line (already trimmed) that begins with "!": the usage line when no
// command follows; otherwise the echo, the command run through run_command (held until it ends or
// times out), its output as a ToolResult line when not empty, and a note to the worker that the
// command ran. The output itself is not sent.
void run_shell_escape(App& app, std::string_view line);

}  // namespace qh::tui
