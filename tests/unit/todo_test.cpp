#include "tools/todo.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qh::tools {
namespace {

using nlohmann::json;

class TodoTest : public ::testing::Test {
 protected:
  // Passes the fixture's own tasks and next_id on every call, so changes carry over from one call
  // to the next within a test.
  json run(const json& args) { return apply_todo_update(tasks, next_id, args); }
  json add(const std::string& text) { return run({{"action", "add"}, {"text", text}}); }

  std::vector<Task> tasks;
  // Id for the next added task; it starts at 1 and is not rolled back by removals.
  std::uint32_t next_id = 1;
};

TEST_F(TodoTest, IdsCountUpAndAreNeverReused) {
  EXPECT_EQ(add("one"), json::parse(R"({"action":"added","id":1,"ok":true})"));
  EXPECT_EQ(add("two"), json::parse(R"({"action":"added","id":2,"ok":true})"));
  EXPECT_EQ(run({{"action", "remove"}, {"id", 1}}),
            json::parse(R"({"action":"removed","id":1,"ok":true})"));
  // After #1 is removed next_id is already 3, so the new task gets 3 rather than the freed 1.
  EXPECT_EQ(add("three")["id"], 3);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, 2u);
  EXPECT_EQ(tasks[1].id, 3u);
  // Tasks keep insertion order, and new ones start Pending.
  EXPECT_EQ(tasks[1].status, TaskStatus::Pending);
}

TEST_F(TodoTest, AddKeepsTextUnchangedAndAcceptsEmpty) {
  add("line one\n  line two ");
  add("");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].text, "line one\n  line two ");
  EXPECT_EQ(tasks[1].text, "");
}

TEST_F(TodoTest, AddWithoutTextChangesNothing) {
  // A missing key, a number and null all count as missing text.
  for (const json& args : {json{{"action", "add"}}, json{{"action", "add"}, {"text", 5}},
                           json{{"action", "add"}, {"text", nullptr}}}) {
    EXPECT_EQ(run(args), json({{"error", "Missing 'text' for add action"}})) << args;
  }
  EXPECT_TRUE(tasks.empty());
  // A rejected add must not use up an id.
  EXPECT_EQ(next_id, 1u);
}

TEST_F(TodoTest, StartDoneAndRemoveByIdWithResults) {
  add("a");
  add("b");
  EXPECT_EQ(run({{"action", "start"}, {"id", 2}}),
            json::parse(R"({"action":"started","id":2,"ok":true})"));
  EXPECT_EQ(tasks[1].status, TaskStatus::InProgress);
  EXPECT_EQ(run({{"action", "done"}, {"id", 2}}),
            json::parse(R"({"action":"completed","id":2,"ok":true})"));
  EXPECT_EQ(tasks[1].status, TaskStatus::Done);
  // A done task may be started again; others stay as they are.
  run({{"action", "start"}, {"id", 2}});
  run({{"action", "start"}, {"id", 1}});
  EXPECT_EQ(tasks[0].status, TaskStatus::InProgress);
  EXPECT_EQ(tasks[1].status, TaskStatus::InProgress);

  for (const char* action : {"start", "done", "remove"}) {
    // Each id-taking action reports an unknown id the same way and leaves the list as it was.
    EXPECT_EQ(run({{"action", action}, {"id", 9}}), json({{"error", "Task #9 not found"}}));
  }
  EXPECT_EQ(tasks.size(), 2u);
}

TEST_F(TodoTest, UnusableIdsAreMissingAndIdsWrapAt32Bits) {
  add("a");
  add("b");
  // None of these is a non-negative integer: a whole-valued float, a numeric string, a negative
  // number, null and a boolean all read as no id.
  const json bad_ids[] = {json::parse("2.0"), json("2"), json(-1), json(nullptr), json(true)};
  for (const char* action : {"start", "done", "remove"}) {
    std::string expected = std::string("Missing 'id' for ") + action + " action";
    for (const json& id : bad_ids) {
      EXPECT_EQ(run({{"action", action}, {"id", id}}), json({{"error", expected}})) << id;
    }
    EXPECT_EQ(run({{"action", action}}), json({{"error", expected}}));
  }
  EXPECT_EQ(tasks[1].status, TaskStatus::Pending);

  // 4294967298 is 2^32 + 2; only the low 32 bits are kept, so it selects task 2.
  json wrapped = json::parse("{\"action\":\"start\",\"id\":4294967298}");
  EXPECT_EQ(run(wrapped), json::parse(R"({"action":"started","id":2,"ok":true})"));
  EXPECT_EQ(tasks[1].status, TaskStatus::InProgress);
  // Reported ids are the low 32 bits too.
  EXPECT_EQ(run(json::parse("{\"action\":\"done\",\"id\":4294967305}")),
            json({{"error", "Task #9 not found"}}));
}

TEST_F(TodoTest, UnknownActionsRepeatTheActionText) {
  add("a");
  // Matching is exact and case-sensitive: spaces or capitals make an action unknown, and its text
  // is echoed back verbatim. A non-string action, a missing one, or arguments that are not an
  // object all echo an empty string.
  const std::pair<json, std::string> cases[] = {
      {json{{"action", ""}}, ""},
      {json{{"action", "LIST"}}, "LIST"},
      {json{{"action", " list"}}, " list"},
      {json{{"action", "add "}, {"text", "x"}}, "add "},
      {json{{"action", 3}}, ""},
      {json::object(), ""},
      {json(nullptr), ""},
      {json::array({"add", "x"}), ""},
  };
  for (const auto& [args, action] : cases) {
    EXPECT_EQ(run(args),
              json({{"error", "Unknown action '" + action +
                                  "'. Use: add, start, done, remove, list"}}))
        << args;
  }
  EXPECT_EQ(tasks.size(), 1u);
  // Unknown actions change neither the list nor the counter.
  EXPECT_EQ(next_id, 2u);
}

TEST_F(TodoTest, MixedListRendersAllThreeTexts) {
  add("write tests");
  add("fix bug");
  add("ship it");
  run({{"action", "done"}, {"id", 1}});
  run({{"action", "start"}, {"id", 3}});

  // Each line is a status mark followed by "#id: text", with marks for done, pending and in
  // progress on tasks 1 to 3. A blank line comes before the counts.
  const std::string rendered =
      "\u2705 #1: write tests\n"
      "\u2B1C #2: fix bug\n"
      "\U0001F7E8 #3: ship it\n"
      "\n1 pending, 1 in progress, 1 done";
  EXPECT_EQ(render_task_list(tasks), rendered);
  EXPECT_EQ(run({{"action", "list"}}), json({{"tasks", rendered}}));
  // The bracket shows done tasks over all tasks, 1 of 3, then the current task's text, here the
  // in-progress #3.
  EXPECT_EQ(todo_status_line(tasks), "[1/3] ship it");
  // The section uses [x], [ ] and [>] in place of the symbols and ends with a fixed instruction
  // footer.
  EXPECT_EQ(task_list_section(tasks),
            "\n## Current Task List\n"
            "[x] #1: write tests\n"
            "[ ] #2: fix bug\n"
            "[>] #3: ship it\n"
            "\nUpdate task status as you make progress. Mark tasks [x] when done.\n");

  // Without a task in progress the first pending one is current.
  run({{"action", "done"}, {"id", 3}});
  // Now 2 of 3 are done, and #2, the first pending task, is current.
  EXPECT_EQ(todo_status_line(tasks), "[2/3] fix bug");
}

TEST_F(TodoTest, EmptyAndAllDoneLists) {
  EXPECT_EQ(render_task_list(tasks),
            "No tasks. The agent will add tasks when working on complex requests.");
  EXPECT_EQ(run({{"action", "list"}}),
            json({{"tasks", "No tasks. The agent will add tasks when working on complex requests."}}));
  // With no tasks there is no status line at all.
  EXPECT_EQ(todo_status_line(tasks), std::nullopt);

  add("only");
  run({{"action", "done"}, {"id", 1}});
  EXPECT_EQ(render_task_list(tasks), "\u2705 #1: only\n\n0 pending, 0 in progress, 1 done");
  // When every task is done, the text after the count is a fixed message.
  EXPECT_EQ(todo_status_line(tasks), "[1/1] All tasks done!");
}

TEST(TaskListSection, FooterIs68Bytes) {
  std::string section = task_list_section({});
  EXPECT_EQ(section, "\n## Current Task List\n"
                     "\nUpdate task status as you make progress. Mark tasks [x] when done.\n");
  // The footer is the blank line, the 66-character sentence and its final newline: 1 + 66 + 1 = 68
  // bytes.
  EXPECT_EQ(section.size() - std::string("\n## Current Task List\n").size(), 68u);
}

}  // namespace
}  // namespace qh::tools
