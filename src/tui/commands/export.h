#pragma once
// The chat as a Markdown file, the text that "/copy" copies, and (App::token_report) the text of
// "/tokens".
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "session/chat_message.h"

namespace qh::tui {

// Writes the chat to `name` (or "qhb-conversation-{local time}.md") in the current directory and
// returns the path written. Never through a link (core::write_file_no_follow). Failure: "Filename
// cannot contain path separators or '..'" or "Failed to write {path}: {os error}".
core::Result<std::string> save_conversation_markdown(const std::vector<session::ChatMessage>& messages,
                                                     const std::optional<std::string>& name);

// The Markdown text of the chat: the heading and one block per message.
std::string conversation_markdown(const std::vector<session::ChatMessage>& messages);

// The text of the newest Assistant message, if any.
std::optional<std::string> last_assistant_text(const std::vector<session::ChatMessage>& messages);

}  // namespace qh::tui
