/*
 * Turns a submitted slash line into a CommandAction through one constant table. Each row holds a
 * name, blank-separated aliases, a description and a plain function that turns the argument text
 * into an action. handle_slash_command splits off the first word, lower-cases it and runs the
 * first row whose name or one of whose aliases equals it; SLASH_COMMANDS exposes the same rows in
 * the same order. Commands answered by text build an Output at once, while the others return a tag
 * or a small struct for the interface to carry out. PrintTo renders an action for test messages.
 */
#include "tui/commands/slash_commands.h"

#include <utility>

#include "core/text.h"
#include "tui/commands/config_command.h"
#include "tui/commands/mcp_commands.h"
#include "tui/commands/text_commands.h"

namespace qh::tui {

namespace {

using A = CommandAction;
using Args = const std::string&;

CommandAction say(std::string text) { return {A::Output{std::move(text)}}; }

// One instantiation per tag, so a row that carries nothing still fits the plain function pointer
// in SlashCommand::run without a lambda of its own.
template <A::Plain P>
CommandAction plain(Args) {
  return {P};
}

// Only an empty argument text becomes no value; anything else is kept as typed, so "/resume  abc"
// gives the id " abc" with its leading blank.
std::optional<std::string> optional_arg(Args args) {
  if (args.empty()) return std::nullopt;
  return args;
}

// Row order is both the order of the popup listing and the order of dispatch; /tokens and /status
// return the same action.
constexpr SlashCommand TABLE[] = {
    {"/help", "/h", "Show available commands", [](Args) { return say(std::string(HELP_TEXT)); }},
    {"/clear", "", "Clear conversation and screen", plain<A::Clear>},
    {"/quit", "/q /exit", "Exit QuillHarbour", plain<A::Quit>},
    {"/fast", "/f", "Use Flash models for next message (saves Pro budget)",
     [](Args) { return CommandAction{A::ModelOverride{"fast"}}; }},
    {"/smart", "/s", "Use Pro models for next message (best quality)",
     [](Args) { return CommandAction{A::ModelOverride{"smart"}}; }},
    {"/plan", "", "Toggle planning mode (read-only, uses Pro model)", plain<A::TogglePlan>},
    {"/tokens", "", "Show detailed token usage and rate limits", plain<A::Tokens>},
    {"/status", "", "Show rate limits and token usage", plain<A::Tokens>},
    {"/config", "", "Show/set config: /config set <key> <value>", [](Args args) { return say(config_command(args)); }},
    {"/undo", "/u", "Undo the last batch of file changes", plain<A::Undo>},
    {"/save", "", "Save conversation to file: /save [filename]",
     [](Args args) { return CommandAction{A::Save{optional_arg(args)}}; }},
    {"/compact", "", "Manually compact conversation to save tokens", plain<A::Compact>},
    {"/model", "", "Show available models and current selection", [](Args) { return say(std::string(MODELS_TEXT)); }},
    {"/mcp", "", "List configured MCP servers", [](Args) { return say(mcp_list_text()); }},
    {"/mcp-add", "", "Add an MCP server: /mcp-add <name> <command> [args...]",
     [](Args args) { return say(mcp_add(args)); }},
    {"/mcp-rm", "", "Remove an MCP server: /mcp-rm <name>", [](Args args) { return say(mcp_remove(args)); }},
    {"/search", "", "Toggle Google Search grounding (web-aware responses)", plain<A::ToggleSearch>},
    {"/version", "", "Show version information", [](Args) { return say(std::string(VERSION_TEXT)); }},
    {"/retry", "/r", "Retry the last message", plain<A::Retry>},
    {"/todo", "/t", "Show current task list", plain<A::Todo>},
    {"/resume", "", "Resume last session or list recent: /resume [id]",
     [](Args args) { return CommandAction{A::Resume{optional_arg(args)}}; }},
    {"/copy", "/cp", "Copy last response to clipboard", plain<A::Copy>},
    {"/diff", "/d", "Show git diff (unstaged changes)", [](Args args) { return say(diff_text(args)); }},
    {"/new", "/n", "Start a new conversation (saves current session)", plain<A::New>},
    {"/agents", "", "Show loaded AGENTS.md / CLAUDE.md instruction files", [](Args) { return say(agents_text()); }},
};

// Exact comparison: the caller has already lower-cased the word, while aliases are compared as
// written in the table.
bool is_alias(std::string_view aliases, std::string_view word) {
  for (std::string_view alias : core::split_whitespace(aliases)) {
    if (alias == word) return true;
  }
  return false;
}

// Names each Plain tag for PrintTo; the switch names every enumerator, so "?" is reached only by a
// value outside them.
const char* plain_name(A::Plain p) {
  switch (p) {
    case A::Quit: return "Quit";
    case A::Clear: return "Clear";
    case A::TogglePlan: return "TogglePlan";
    case A::Tokens: return "Tokens";
    case A::Undo: return "Undo";
    case A::Retry: return "Retry";
    case A::Compact: return "Compact";
    case A::Todo: return "Todo";
    case A::New: return "New";
    case A::ToggleSearch: return "ToggleSearch";
    case A::Copy: return "Copy";
  }
  return "?";
}

// One overload per variant alternative; an absent Save name or Resume id prints as none.
struct Print {
  std::ostream& os;
  void operator()(const A::Output& o) const { os << "Output(\"" << o.text << "\")"; }
  void operator()(A::Plain p) const { os << plain_name(p); }
  void operator()(const A::ModelOverride& m) const { os << "ModelOverride(" << m.word << ")"; }
  void operator()(const A::Save& s) const { os << "Save(" << s.name.value_or("none") << ")"; }
  void operator()(const A::Resume& r) const { os << "Resume(" << r.id.value_or("none") << ")"; }
};

}  // namespace

// constinit makes this a constant initialisation, so code in other files that reads the table
// during its own static initialisation finds it already set.
constinit const std::span<const SlashCommand> SLASH_COMMANDS{TABLE};

// The stream pointer is dereferenced, so it must not be null.
void PrintTo(const CommandAction& action, std::ostream* os) { std::visit(Print{*os}, action.value); }

CommandAction handle_slash_command(const std::string& line) {
  // Only U+0020 separates the word: a tab or line break belongs to the word.
  const auto blank = line.find(' ');
  // With no blank, npos makes the whole line the word and the arguments empty; "/Save notes.txt"
  // gives the word "/save" and the arguments "notes.txt".
  const std::string word = core::to_lower(std::string_view(line).substr(0, blank));
  const std::string args = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  for (const SlashCommand& command : TABLE) {
    // The first matching row wins, and it receives the argument text untrimmed.
    if (command.name == word || is_alias(command.aliases, word)) return command.run(args);
  }
  // The word is echoed in its lower-cased form, not as typed.
  return say("Unknown command: " + word + ". Type /help for available commands.");
}

}  // namespace qh::tui
