/*
 * Unit tests for the configuration layer: clamping the command timeout, finding the config folder
 * from XDG_CONFIG_HOME and HOME, loading config.json in object or array form, saving it in a fixed
 * format, and taking the API key out of the environment. The ConfigFile fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder and changes into it, so each test reads and writes
 * its own config.json. Load is expected to give the whole set of defaults whenever any part of a
 * file is invalid, and never to rewrite that file.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/api_key.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace qh::config {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

// Reads the home folder from the account database rather than from HOME. It is the expected
// fallback when both variables are empty, and it gives an empty string when the lookup finds
// nothing.
std::string account_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Values below 5 rise to 5 and values above 600 fall to 600. A timeout of 0 also becomes 5, so
// zero gets the lower bound like any other small value.
TEST(CommandTimeout, ClampedToFiveUpToSixHundredSeconds) {
  EXPECT_EQ(clamp_command_timeout(0), 5u);
  EXPECT_EQ(clamp_command_timeout(5), 5u);
  EXPECT_EQ(clamp_command_timeout(60), 60u);
  EXPECT_EQ(clamp_command_timeout(600), 600u);
  EXPECT_EQ(clamp_command_timeout(601), 600u);
}

TEST(ConfigDir, EnvironmentRules) {
  {
    // An absolute XDG_CONFIG_HOME is used as given, with the quillharbour folder appended.
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/x");
    EXPECT_EQ(config_dir(), "/tmp/x/quillharbour");
    EXPECT_EQ(config_path(), "/tmp/x/quillharbour/config.json");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored and HOME/.config is used instead.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(config_dir(), "/home/u/.config/quillharbour");
  }
  {
    // With both variables empty, the folder is found under the account's home.
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "");
    EXPECT_EQ(config_dir(), std::filesystem::path(account_home()) / ".config/quillharbour");
  }
}

// Members are built in declaration order, so dir exists before xdg takes its path and before cwd
// changes into it.
class ConfigFile : public ::testing::Test {
 protected:
  TempDir dir;
  // config_dir() then resolves to dir/quillharbour, which is the folder write() fills.
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  ScopedCwd cwd{dir.path()};  // outside any git work tree: the generated prompt stays stable

  // Writes the file at the path config_path() resolves to under this fixture's XDG_CONFIG_HOME.
  void write(const std::string& text) { dir.write("quillharbour/config.json", text); }
};

// The six required keys with the closing brace left off, so that cases can append more members or
// trailing text.
constexpr const char* kSixKeys =
    R"({"max_tokens_per_response": 100, "max_conversation_tokens": 200, "temperature": 1,
        "auto_compact_threshold": 300, "system_prompt": "P", "safety_enabled": false)";

// Without a file, load gives the defaults with the generated prompt and does not create the file.
TEST_F(ConfigFile, MissingFileGivesDefaultsWithGeneratedPrompt) {
  Config c = Config::load();
  EXPECT_EQ(c.max_tokens_per_response, 4096u);
  EXPECT_EQ(c.max_conversation_tokens, 32000u);
  EXPECT_EQ(c.temperature, 0.7f);
  EXPECT_EQ(c.auto_compact_threshold, 24000u);
  EXPECT_TRUE(c.safety_enabled);
  EXPECT_EQ(c.command_timeout, 60u);
  EXPECT_EQ(c.system_prompt, default_system_prompt());
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

// Two forms are accepted: named keys, or a positional array of the six values with an optional
// seventh for the timeout. Unknown keys such as theme are ignored and command_timeout defaults to
// 60 when absent. A timeout of 1 loads as 1, so load does not raise it to the lower bound of 5.
TEST_F(ConfigFile, ValidFilesLoadAsWritten) {
  struct Case {
    std::string text;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {std::string(kSixKeys) + "}", 60},
      {std::string(kSixKeys) + R"(, "command_timeout": 1, "theme": {"dark": [1, null]}})", 1},
      {R"([100, 200, 1, 300, "P", false])", 60},
      {R"([100, 200, 1.0, 300, "P", false, 7])", 7},
  };
  for (const auto& c : cases) {
    write(c.text);
    Config cfg = Config::load();
    EXPECT_EQ(cfg.max_tokens_per_response, 100u) << c.text;
    EXPECT_EQ(cfg.max_conversation_tokens, 200u);
    EXPECT_EQ(cfg.temperature, 1.0f);
    EXPECT_EQ(cfg.auto_compact_threshold, 300u);
    EXPECT_EQ(cfg.system_prompt, "P");
    EXPECT_FALSE(cfg.safety_enabled);
    EXPECT_EQ(cfg.command_timeout, c.timeout);
  }
}

// Each text here makes load discard the whole file: a missing key, a repeated key, null for a
// number, text or a comment after the value, 4096.0 where an integer is required, a number one
// above the 32-bit maximum, a five-element array, and an empty file. Only a few fields are
// checked, but any loaded value would show up as a difference from the defaults.
TEST_F(ConfigFile, AnyInvalidFileGivesTheWholeDefaults) {
  const std::string bad[] = {
      R"({"max_tokens_per_response": 100, "max_conversation_tokens": 200, "temperature": 1,
          "auto_compact_threshold": 300, "system_prompt": "P"})",  // safety_enabled missing
      std::string(kSixKeys) + R"(, "temperature": 0.5})",          // duplicate
      R"({"max_tokens_per_response": 100, "max_conversation_tokens": 200, "temperature": null,
          "auto_compact_threshold": 300, "system_prompt": "P", "safety_enabled": false})",
      std::string(kSixKeys) + R"(, "command_timeout": null})",
      std::string(kSixKeys) + "} x",
      std::string(kSixKeys) + "} // comment",
      R"({"max_tokens_per_response": 4096.0, "max_conversation_tokens": 200, "temperature": 1,
          "auto_compact_threshold": 300, "system_prompt": "P", "safety_enabled": false})",
      R"({"max_tokens_per_response": 4294967296, "max_conversation_tokens": 200, "temperature": 1,
          "auto_compact_threshold": 300, "system_prompt": "P", "safety_enabled": false})",
      R"([100, 200, 1, 300, "P"])",
      "{\"system_prompt\": \"\xff\"}",
      "",
  };
  const std::string generated = default_system_prompt();
  for (const auto& text : bad) {
    write(text);
    Config c = Config::load();
    EXPECT_EQ(c.max_tokens_per_response, 4096u) << text;
    EXPECT_EQ(c.system_prompt, generated) << text;
    EXPECT_TRUE(c.safety_enabled);
    // Reading the bad file back byte for byte shows that load leaves it as it was.
    EXPECT_EQ(test::read_file(config_path()), text) << "the file is left untouched";
  }
}

TEST_F(ConfigFile, SaveWritesTheFixedFormat) {
  Config c;
  c.system_prompt = "Hi \"you\"\\\n\t\r\b\f\x01 \xc3\xa9 \xe2\x80\x94";
  ASSERT_TRUE(Config::save(c).ok());
  EXPECT_EQ(test::read_file(config_path()),
            "{\n"
            "  \"max_tokens_per_response\": 4096,\n"
            "  \"max_conversation_tokens\": 32000,\n"
            "  \"temperature\": 0.7,\n"
            "  \"auto_compact_threshold\": 24000,\n"
            "  \"system_prompt\": \"Hi \\\"you\\\"\\\\\\n\\t\\r\\b\\f\\u0001 \xc3\xa9 \xe2\x80\x94\",\n"
            "  \"safety_enabled\": true,\n"
            "  \"command_timeout\": 60\n"
            "}");
  Config back = Config::load();
  EXPECT_EQ(back.system_prompt, c.system_prompt);
  EXPECT_EQ(back.temperature, 0.7f);
}

// Whole temperatures keep their ".0", and very small or large ones use an exponent. 0.3f is
// written as 0.3, not as the longer decimal expansion of the float.
TEST_F(ConfigFile, TemperatureTextAndNonFiniteFallsBack) {
  const std::pair<float, const char*> cases[] = {{1.0f, "1.0"}, {2.0f, "2.0"}, {0.0f, "0.0"}, {0.3f, "0.3"}, {1.25f, "1.25"},
                                                {1e-5f, "1e-5"}, {1e20f, "1e20"}, {-1.5e-7f, "-1.5e-7"}};
  for (auto [t, text] : cases) {
    Config c;
    c.temperature = t;
    EXPECT_NE(c.to_file_text().find(std::string("\"temperature\": ") + text + ","), std::string::npos) << text;
  }
  Config c;
  c.system_prompt = "kept";
  // An infinite temperature is saved as null. Load rejects null, so it returns the default prompt
  // instead of "kept".
  c.temperature = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(Config::save(c).ok());
  EXPECT_NE(test::read_file(config_path()).find("\"temperature\": null,"), std::string::npos);
  EXPECT_EQ(Config::load().system_prompt, default_system_prompt());
}

// When config.json is a link, save writes the file the link points to, and config.json is still a
// link afterwards.
TEST_F(ConfigFile, SaveReplacesAtomicallyThroughALink) {
  std::filesystem::create_directories(dir.path() / "quillharbour");
  auto target = dir.write("real/config.json", "old");
  std::filesystem::create_symlink(target, config_path());
  Config c;
  c.system_prompt = "P";
  ASSERT_TRUE(Config::save(c).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(Config::load().system_prompt, "P");
  EXPECT_NE(test::read_file(target).find("\"P\""), std::string::npos);
}

// A file named blocker used as XDG_CONFIG_HOME makes folder creation fail. The message starts with
// a fixed prefix and carries the system error number.
TEST_F(ConfigFile, SaveFailures) {
  dir.write("blocker", "a file where a folder should be");
  {
    ScopedEnv x("XDG_CONFIG_HOME", (dir.path() / "blocker").c_str());
    auto r = Config::save(Config{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to create config dir: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
  }
  // Back under the fixture's folder, a directory at config.json's own path lets folder creation
  // pass but makes the write fail, which gives a different prefix.
  std::filesystem::create_directories(dir.path() / "quillharbour/config.json");  // a folder in the way
  auto r = Config::save(Config{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Write error: ", 0), 0u) << r.error();
}

// Each arrange builds an obstacle under a fresh home and returns the value to use for
// XDG_CONFIG_HOME. After the prefix, the error is the system message followed by its error number
// in brackets.
TEST(ConfigSave, CreateDirFailureCarriesTheSystemsError) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> arrange;  // makes the obstacle, returns XDG_CONFIG_HOME
    std::string error;
  } cases[] = {
      {"config dir is a file", [](const fs::path& h) { std::ofstream(h / "quillharbour") << "x"; return h; },
       "File exists (os error 17)"},
      {"config dir is a link to itself",
       [](const fs::path& h) { fs::create_symlink("quillharbour", h / "quillharbour"); return h; },
       "Too many levels of symbolic links (os error 40)"},
      {"a file above it", [](const fs::path& h) { std::ofstream(h / "up") << "x"; return h / "up"; },
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv xdg("XDG_CONFIG_HOME", c.arrange(home.path()).c_str());
    auto r = Config::save(Config{});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "Failed to create config dir: " + c.error) << c.what;
  }
}

// api_key reads the variable, removes it from the environment and keeps the value, so a second
// call still returns it.
TEST(ApiKey, TakenOutOfTheEnvironmentAndKeptForLaterRuns) {
  ScopedEnv restore(API_KEY_VARIABLE, "first-key");
  EXPECT_EQ(api_key(), "first-key");
  // The variable is gone right after the first read.
  EXPECT_EQ(std::getenv(API_KEY_VARIABLE), nullptr);
  EXPECT_EQ(api_key(), "first-key") << "asked again, as a second run() does";
  ::setenv(API_KEY_VARIABLE, "", 1);
  // Setting the variable again, even to an empty value, replaces the kept key, and the new value
  // is removed from the environment in turn.
  EXPECT_EQ(api_key(), "") << "a key set anew replaces the kept one, the empty one included";
  EXPECT_EQ(std::getenv(API_KEY_VARIABLE), nullptr);
}

}  // namespace
}  // namespace qh::config
