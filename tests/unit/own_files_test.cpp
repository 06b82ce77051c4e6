// Every file the program reads for itself may have been replaced by a FIFO (the model can run
// `mkfifo AGENTS.md` in the work tree). Each place then behaves as for an unreadable file, at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"
#include "mcp/server_list.h"
#include "support/fifo_trap.h"
#include "support/temp_dir.h"
#include "tui/app/app.h"
#include "tui/commands/slash_commands.h"
#include "tui/view/gauge_threshold.h"

namespace qh {
namespace {

namespace fs = std::filesystem;
using test::FifoTrap;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Runs one slash command and returns the text of its Output action; any other action gives a
// placeholder, so the mismatch shows in the failure message.
std::string output_of(const std::string& line) {
  const tui::CommandAction action = tui::handle_slash_command(line);
  const auto* out = std::get_if<tui::CommandAction::Output>(&action.value);
  return out ? out->text : "(not an Output)";
}

// Acts on a fresh App and returns the text of its last message, or "(none)" if there is none.
std::string last_message(const std::function<void(tui::App&)>& act) {
  tui::App app;
  act(app);
  return app.messages.empty() ? "(none)" : app.messages.back().text;
}

TEST(OwnFiles, AFifoInPlaceOfAFileReadsAsUnreadable) {
  struct Case {
    const char* planted;  // below the temporary folder: "config/quillharbour/..." or "work/..."
    std::function<std::string()> observe;
    // Given the FIFO's full path, so that messages naming the file can be expected exactly.
    std::function<std::string(const fs::path& fifo)> expected;
  };
  // Builds an expectation that ignores the FIFO's path.
  const auto fixed = [](std::string text) { return [text](const fs::path&) { return text; }; };
  // A FIFO in place of any AGENTS.md or CLAUDE.md must leave the project instructions out of the
  // default system prompt.
  const auto prompt_sections = [] {
    return config::default_system_prompt().find("## Project Instructions") == std::string::npos
               ? "no instruction section"
               : "instruction section";
  };
  // Expected when a command tries to keep a copy of a file that is now a FIFO.
  const auto no_copy = [](const std::string& prefix) {
    return [prefix](const fs::path& fifo) {
      return prefix + "Could not keep a copy of " + fifo.string() + ": not a regular file";
    };
  };
  const std::vector<Case> cases = {
      {"config/quillharbour/config.json",
       [] { return config::Config::load().to_file_text() == config::Config::defaults().to_file_text() ? "defaults" : "read"; },
       fixed("defaults")},
      {"config/quillharbour/config.json", [] { return std::to_string(tui::GaugeThreshold().get(0)); }, fixed("24000")},
      {"config/quillharbour/config.json", [] { return output_of("/config set temperature 1"); }, no_copy("Error: ")},
      {"config/quillharbour/mcp_servers.json",
       [] { return std::to_string(mcp::McpConfig::load().servers.size()) + " servers"; }, fixed("0 servers")},
      {"config/quillharbour/mcp_servers.json", [] { return output_of("/mcp-add fs npx"); },
       no_copy("Failed to save config: ")},
      {"config/quillharbour/AGENTS.md", prompt_sections, fixed("no instruction section")},
      {"work/AGENTS.md", prompt_sections, fixed("no instruction section")},
      {"work/CLAUDE.md", prompt_sections, fixed("no instruction section")},
      {"config/quillharbour/sessions/20250101-120000.json",
       [] { return last_message([](tui::App& app) { app.resume_session(std::nullopt); }); },
       fixed("No saved sessions found.")},
      {"config/quillharbour/sessions/20250101-120000.json",
       [] { return last_message([](tui::App& app) { app.resume_session("20250101-120000"); }); },
       fixed("Session '20250101-120000' not found.")},
  };
  // Each case gets its own temporary folder, with "work" as the current directory and "config" as
  // the configuration home.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    TempDir dir;
    fs::create_directories(dir.path() / "work");
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    ScopedCwd cwd(dir.path() / "work");
    FifoTrap trap;
    const fs::path fifo = trap.make(dir.path() / c.planted);
    EXPECT_EQ(c.observe(), c.expected(fifo));
    // symlink_status checks the FIFO itself is still there, neither removed nor replaced.
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo) << "left as it was";
  }
}

}  // namespace
}  // namespace qh
