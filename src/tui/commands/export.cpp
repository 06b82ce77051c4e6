/*
 * Renders the chat as Markdown and writes it into the current directory; also supplies the newest
 * Assistant text and App's token report. conversation_markdown joins a title and one block per
 * message. save_conversation_markdown checks the name, builds the path and writes that text
 * through write_file_no_follow. Message texts are inserted as they are, without escaping.
 */
#include "tui/commands/export.h"

#include <ctime>

#include "core/fs.h"
#include "tui/app/app.h"

namespace qh::tui {

namespace {

using session::ChatMessage;
using session::ChatMessageKind;

// Each block ends with a blank line, so consecutive blocks stay separate Markdown paragraphs.
std::string block(const ChatMessage& m) {
  switch (m.kind) {
    case ChatMessageKind::User: return "## User\n" + m.text + "\n\n";
    case ChatMessageKind::Assistant: return "## Assistant\n" + m.text + "\n\n";
    case ChatMessageKind::ToolCall: return "**Tool Call:** `" + m.text + "`\n\n";
    case ChatMessageKind::ToolResult: return "**Tool Result:** " + m.text + "\n\n";
    case ChatMessageKind::Status: return "*Status: " + m.text + "*\n\n";
    case ChatMessageKind::Error: return "**Error:** " + m.text + "\n\n";
    case ChatMessageKind::ModelInfo: return "*Model: " + m.text + "*\n\n";
  }
  // Reached only for a kind value outside the listed ones; it adds nothing.
  return "";
}

// The name is built from the local time as year, month and day, then hour, minute and second. It
// has a resolution of one second, so two exports within the same second get the same name.
std::string default_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string("qhb-conversation-") + buf + ".md";
}

}  // namespace

std::string conversation_markdown(const std::vector<ChatMessage>& messages) {
  std::string text = "# QuillHarbour Conversation\n\n";
  for (const auto& m : messages) text += block(m);
  return text;
}

core::Result<std::string> save_conversation_markdown(const std::vector<ChatMessage>& messages,
                                                     const std::optional<std::string>& name) {
  // The ".." test matches anywhere in the name, so a name like "a..b.md" is also refused.
  if (name && (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
               name->find("..") != std::string::npos)) {
    return core::fail("Filename cannot contain path separators or '..'");
  }
  const std::string file = name ? *name : default_name();
  const std::filesystem::path cwd = core::current_dir();
  // When the current directory is unknown, the bare file name is used, relative to wherever the
  // process runs.
  const std::filesystem::path path = cwd.empty() ? std::filesystem::path(file) : cwd / file;
  const std::string shown = core::path_text(path);
  // The default name is easy to foresee: a link planted under it must not take the export elsewhere.
  if (auto written = core::write_file_no_follow(path, conversation_markdown(messages)); !written) {
    return core::fail("Failed to write " + shown + ": " + written.error());
  }
  return shown;
}

std::optional<std::string> last_assistant_text(const std::vector<ChatMessage>& messages) {
  // Scanning from the end finds the newest reply first.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->kind == ChatMessageKind::Assistant) return it->text;
  }
  return std::nullopt;
}

// The total adds input and output tokens only; thinking tokens are shown on their own line but
// left out of it.
std::string App::token_report() const {
  return "Token Usage:\n\nSession totals:\nInput tokens:    " + std::to_string(total_input_tokens) +
         "\nOutput tokens:   " + std::to_string(total_output_tokens) +
         "\nThinking tokens: " + std::to_string(total_thinking_tokens) +
         "\nTotal tokens:    " + std::to_string(total_input_tokens + total_output_tokens) +
         "\n\nCurrent context: " + std::to_string(context_tokens) + " tokens\n\nRate limits remaining:\n" +
         (rate_text.empty() ? std::string("No requests made yet") : rate_text);
}

}  // namespace qh::tui
