#pragma once
// The worker's whole memory, the events it sends to the interface and the done signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "gemini/client.h"
#include "mcp/client.h"
#include "tools/todo.h"

namespace qh::agent {

// The one-shot model preference for the next prompt.
enum class ModelOverride { Auto = 0, Fast = 1, Smart = 2 };

// One undo entry: the file's bytes before the turn's first write, or nullopt when no file existed.
struct FileSnapshot {
  std::filesystem::path path;  // as the tool showed it
  std::optional<std::string> content;
  // Where the write landed, as the write guard resolved it (links followed, absolute); undo goes
  // back there without following any link. Empty: `path` itself.
  std::filesystem::path target = {};
  bool operator==(const FileSnapshot&) const = default;
};

// What the worker tells the interface. The variant index is part of the contract.
struct AgentEvent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ToolCall {
    std::string name;
    nlohmann::json args;
    bool operator==(const ToolCall&) const = default;
  };
  struct ToolResult {
    std::string name;
    nlohmann::json result;  // whole, before any shortening for the model
    std::uint64_t duration_ms = 0;
    bool operator==(const ToolResult&) const = default;
  };
  struct ModelSelected {
    std::string name;
    bool operator==(const ModelSelected&) const = default;
  };
  struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::uint32_t thinking_tokens = 0;
    bool operator==(const TokenUsage&) const = default;
  };
  struct Status {
    std::string text;
    bool operator==(const Status&) const = default;
  };
  struct TodoUpdate {
    std::string status_line;
    std::string task_list;
    bool operator==(const TodoUpdate&) const = default;
  };

  using Variant = std::variant<Text, ToolCall, ToolResult, ModelSelected, TokenUsage, Status, TodoUpdate>;

  template <typename T>
    requires std::is_constructible_v<Variant, T&&>
  AgentEvent(T&& v) : value(std::forward<T>(v)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const AgentEvent&) const = default;

  Variant value;
};

// The done signal carries nothing.
struct DoneSignal {};

using EventSender = core::Sender<AgentEvent>;
using DoneSender = core::Sender<DoneSignal>;
using CommandReceiver = core::Receiver<std::string>;

// Waits of the worker (the network retry); replaceable so tests do not sleep.
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// Runs a built-in tool; replaceable so tests can make a tool fail in ways the real ones rarely do.
using ToolRunner = std::function<nlohmann::json(std::string_view name, const nlohmann::json& args)>;

// Everything the worker keeps between texts; touched only by the worker thread.
struct AgentState {
  // AgentState::new: `clock` drives the limiters, `sleep` the turn's network-retry wait and the
  // client's own limiter waits (both real when left empty).
  AgentState(std::string api_key, config::Config config, std::vector<mcp::McpClientPtr> mcp_clients,
             std::vector<std::string> mcp_warnings, core::MonotonicClock clock = nullptr, SleepFn sleep = nullptr);

  gemini::GeminiClient client;
  config::Config config;
  std::vector<gemini::Content> conversation;
  std::vector<mcp::McpClientPtr> mcp_clients;
  std::vector<std::string> mcp_warnings;
  std::vector<tools::Task> tasks;
  std::uint32_t next_task_id = 1;
  // The running turn's snapshots, one per path, in the order they were taken.
  std::vector<FileSnapshot> turn_snapshots;
  std::optional<std::vector<FileSnapshot>> last_turn_snapshots;
  std::uint32_t last_total_tokens = 0;
  bool planning = false;
  bool files_changed = false;
  bool search_enabled = false;
  ModelOverride model_override = ModelOverride::Auto;

  SleepFn sleep;
  // Empty: tools::execute_tool.
  ToolRunner run_tool;

  // Whether the session that started the worker has ended (client.abandon, set by the worker):
  // the turn in flight then sends nothing more and runs no further tool.
  bool session_ended() const { return client.abandon && client.abandon(); }
};

// Sends and ignores a failed send: the receiver may be gone, the work goes on.
inline void emit(const EventSender& events, AgentEvent event) { (void)events.send(std::move(event)); }
inline void emit_status(const EventSender& events, std::string text) {
  emit(events, AgentEvent::Status{std::move(text)});
}

}  // namespace qh::agent
