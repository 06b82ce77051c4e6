#pragma once
// Slash commands: the one table they are listed in, and parsing a submitted "/" line into what the
// interface then does (carry_out_command, app/submit.h). The popup rows, Tab completion and the
// dispatch all read SLASH_COMMANDS, so adding a command is one row and, where needed, its handler.
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qh::tui {

struct CommandAction {
  struct Output {
    std::string text;  // the command's answer
    bool operator==(const Output&) const = default;
  };
  struct ModelOverride {
    std::string word;  // "fast" or "smart"
    bool operator==(const ModelOverride&) const = default;
  };
  struct Save {
    std::optional<std::string> name;  // as typed, untrimmed
    bool operator==(const Save&) const = default;
  };
  struct Resume {
    std::optional<std::string> id;  // as typed, untrimmed
    bool operator==(const Resume&) const = default;
  };
  // The actions that carry nothing: CommandAction::Quit and so on.
  enum Plain { Quit, Clear, TogglePlan, Tokens, Undo, Retry, Compact, Todo, New, ToggleSearch, Copy };

  std::variant<Output, Plain, ModelOverride, Save, Resume> value;

  bool operator==(const CommandAction&) const = default;
};

// Readable test failures.
void PrintTo(const CommandAction& action, std::ostream* os);

struct SlashCommand {
  std::string_view name;
  std::string_view aliases;  // accepted when the command runs, never offered; separated by blanks
  std::string_view description;
  // `args` is the text after the command word and its blank, untrimmed.
  CommandAction (*run)(const std::string& args);
};

// The commands offered by the command popup and Tab completion, in the order they list them.
extern const std::span<const SlashCommand> SLASH_COMMANDS;

// Runs a trimmed line that begins with "/". Never fails: every problem is an Output text. Runs on
// the interface thread and may wait there for git and for the settings files.
CommandAction handle_slash_command(const std::string& line);

}  // namespace qh::tui
