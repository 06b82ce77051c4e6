/*
 * Asks a Flash-Lite model to review the task's changes. review_changes picks the first listed
 * model whose limiter has room and builds a user message with review_prompt from the task prompt
 * and a fenced section of the working tree's git diff. It appends that message to
 * state.conversation, sends the whole conversation under REVIEW_SYSTEM_PROMPT, and posts each
 * non-blank reply text as a status event. The reply is kept in the conversation, and the token
 * count comes from its usage. When no model has room or the request fails, only a status event is
 * sent.
 */
#include "agent/review.h"

#include <optional>

#include "core/json_field.h"
#include "core/text.h"
#include "gemini/client.h"
#include "gemini/model.h"
#include "gemini/request.h"
#include "tools/tools.h"

namespace qh::agent {

const std::string_view REVIEW_SYSTEM_PROMPT =
    "You are a senior code reviewer. Review changes for correctness, bugs, and completeness. Be "
    "specific and concise. Focus on real issues, not style nitpicks.";

namespace {

constexpr std::string_view REVIEW_PROMPT_TAIL =
    "\n\n"
    "Review the changes and conversation above. Check for:\n"
    "1. CORRECTNESS: Does the code actually solve the task?\n"
    "2. BUGS: Any obvious bugs, off-by-one errors, or edge cases?\n"
    "3. COMPLETENESS: Are there missing imports, error handling, or test coverage?\n"
    "4. STYLE: Does it match the existing code style?\n"
    "\n"
    "Respond with one of:\n"
    "- APPROVED: [1-2 sentence summary of what was done well]\n"
    "- NEEDS_WORK: [specific issues to fix, be concrete]\n"
    "Be concise and specific. No generic praise.";

// The unstaged changes of the working tree; empty when git_diff gives no "output" text.
std::string current_diff() {
  nlohmann::json result = tools::git_diff(nlohmann::json::object());
  const std::string* output = core::json_text_field(result, "output");
  return output ? *output : std::string();
}

}  // namespace

std::string review_diff_section(std::string_view diff) {
  // With no diff, the section is empty and the prompt carries no diff block at all.
  if (diff.empty()) return {};
  std::string section = "\n\nGit diff of changes made:\n```\n";
  // The diff is cut to REVIEW_DIFF_MAX_BYTES at a boundary before it is fenced, so one huge diff
  // cannot make the prompt grow without limit.
  section += core::cut_at_boundary(diff, REVIEW_DIFF_MAX_BYTES);
  section += "\n```";
  return section;
}

std::string review_prompt(std::string_view prompt, std::string_view diff_section) {
  std::string text = "Code review for task: ";
  text += prompt;
  text += '\n';
  text += diff_section;
  text += REVIEW_PROMPT_TAIL;
  return text;
}

void review_changes(AgentState& state, const std::string& prompt, const EventSender& events) {
  std::optional<gemini::Model> model;
  // Order decides the model: Gemini25FlashLite is tried only when the Gemini31FlashLite limiter
  // has no room.
  for (auto candidate : {gemini::Model::Gemini31FlashLite, gemini::Model::Gemini25FlashLite}) {
    if (state.client.limiter(candidate).has_room()) {
      model = candidate;
      break;
    }
  }
  if (!model) {
    emit_status(events, "Review skipped (Flash-Lite budget exhausted)");
    return;
  }
  emit_status(events, "Reviewing changes...");

  // The review prompt is appended before the request is made, so it stays in the conversation even
  // when the request fails.
  state.conversation.push_back(
      gemini::Content::user({gemini::Part::make_text(review_prompt(prompt, review_diff_section(current_diff())))}));

  auto request = gemini::GenerateRequest::make(std::string(REVIEW_SYSTEM_PROMPT), state.conversation, std::nullopt,
                                               *model, REVIEW_MAX_TOKENS, REVIEW_TEMPERATURE);
  auto reply = state.client.generate_content(*model, request);
  if (!reply.ok()) {
    emit_status(events, "Review skipped (rate limit)");
    return;
  }
  // The token count changes only when the reply reports usage; otherwise the previous value stays.
  if (reply->usage_metadata) state.last_total_tokens = reply->usage_metadata->total_token_count;
  auto [texts, calls] = gemini::extract_texts_and_calls(reply->candidates);
  for (const auto& text : texts)
    if (!core::trim(text).empty()) emit_status(events, "Review: " + text);
  // When reply_to_keep gives nothing, the conversation ends with the review prompt and no answer.
  if (auto kept = gemini::reply_to_keep(reply->candidates)) state.conversation.push_back(std::move(*kept));
}

}  // namespace qh::agent
