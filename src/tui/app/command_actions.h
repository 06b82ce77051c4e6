#pragma once
// What submitting a slash command does with the action it returned: chat lines, worker command
// strings and interface state.
#include <string>

#include "tui/app/app.h"
#include "tui/commands/commands.h"

namespace qh::tui {

// `line` is the submitted line, trimmed; commands that echo themselves show it as a User line.
void carry_out_command(App& app, const std::string& line, const CommandAction& action);

}  // namespace qh::tui
