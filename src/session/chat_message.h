#pragma once
// One line of the chat as shown and as saved in session files. The kind names and their order are
// part of the session file format and of the Markdown export.
#include <string>

namespace qh::session {

enum class ChatMessageKind { User, Assistant, ToolCall, ToolResult, Status, Error, ModelInfo };

struct ChatMessage {
  ChatMessageKind kind = ChatMessageKind::User;
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace qh::session
