#pragma once
// Every built-in tool: arguments (any JSON value) in, one result object out. Failures are result
// objects with an "error" key; nothing throws.
#include <nlohmann/json.hpp>

namespace qh::tools {

using ToolResultValue = nlohmann::json;

ToolResultValue read_file(const nlohmann::json& args);
ToolResultValue write_file(const nlohmann::json& args);
ToolResultValue edit_file(const nlohmann::json& args);
ToolResultValue list_directory(const nlohmann::json& args);
ToolResultValue grep_search(const nlohmann::json& args);
ToolResultValue find_files(const nlohmann::json& args);
ToolResultValue git_status(const nlohmann::json& args);
ToolResultValue git_diff(const nlohmann::json& args);
ToolResultValue git_log(const nlohmann::json& args);
ToolResultValue git_add(const nlohmann::json& args);
ToolResultValue git_commit(const nlohmann::json& args);
ToolResultValue git_branch(const nlohmann::json& args);
ToolResultValue git_checkout(const nlohmann::json& args);
ToolResultValue git_push(const nlohmann::json& args);
ToolResultValue git_pull(const nlohmann::json& args);
ToolResultValue run_command(const nlohmann::json& args);
ToolResultValue web_fetch(const nlohmann::json& args);
ToolResultValue read_image(const nlohmann::json& args);

}  // namespace qh::tools
