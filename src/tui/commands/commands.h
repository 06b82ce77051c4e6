#pragma once
// Slash commands: parsing a submitted "/" line, the fixed answer texts, and the commands that only
// produce text or rewrite a settings file. What the interface then does with the returned action
// is carry_out_command (app/command_actions.h).
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace qh::tui {

struct CommandAction {
  struct Output {
    std::string text;  // the command's answer
    bool operator==(const Output&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  struct TogglePlan {
    bool operator==(const TogglePlan&) const = default;
  };
  struct Tokens {
    bool operator==(const Tokens&) const = default;
  };
  struct ModelOverride {
    std::string word;  // "fast" or "smart"
    bool operator==(const ModelOverride&) const = default;
  };
  struct Undo {
    bool operator==(const Undo&) const = default;
  };
  struct Save {
    std::optional<std::string> name;  // as typed, untrimmed
    bool operator==(const Save&) const = default;
  };
  struct Retry {
    bool operator==(const Retry&) const = default;
  };
  struct Compact {
    bool operator==(const Compact&) const = default;
  };
  struct Todo {
    bool operator==(const Todo&) const = default;
  };
  struct Resume {
    std::optional<std::string> id;  // as typed, untrimmed
    bool operator==(const Resume&) const = default;
  };
  struct New {
    bool operator==(const New&) const = default;
  };
  struct ToggleSearch {
    bool operator==(const ToggleSearch&) const = default;
  };
  struct Copy {
    bool operator==(const Copy&) const = default;
  };

  std::variant<Output, Quit, Clear, TogglePlan, Tokens, ModelOverride, Undo, Save, Retry, Compact, Todo,
               Resume, New, ToggleSearch, Copy>
      value;

  bool operator==(const CommandAction&) const = default;
};

// Readable test failures.
void PrintTo(const CommandAction& action, std::ostream* os);

// Runs a trimmed line that begins with "/". Never fails: every problem is an Output text. Runs on
// the interface thread and may wait there for git and for the settings files.
CommandAction handle_slash_command(const std::string& line);

extern const std::string_view HELP_TEXT;
extern const std::string_view MODELS_TEXT;
extern const std::string_view VERSION_TEXT;

// The answers of "/diff" and "/agents"; `args` is the text after the command word.
std::string diff_text(const std::string& args);
std::string agents_text();

// Cuts `text` to at most DIFF_MAX_BYTES on a character boundary and notes the full length.
inline constexpr std::size_t DIFF_MAX_BYTES = 8000;
std::string cut_diff(const std::string& text);

}  // namespace qh::tui
