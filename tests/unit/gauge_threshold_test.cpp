#include "tui/view/gauge_threshold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace qh::tui {
namespace {

namespace fs = std::filesystem;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;

std::string config_text(std::uint32_t threshold) {
  return R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
             "auto_compact_threshold": )" +
         std::to_string(threshold) + R"(, "system_prompt": "P", "safety_enabled": true})";
}

class GaugeThresholdTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str().c_str()};
  ScopedCwd cwd{dir.path()};
  // A git that leaves a mark, so a generated prompt would show. Set-up throws if it cannot be made
  // executable, so a missing mark always means git did not run.
  fs::path marker = dir.path() / "git-ran";
  fs::path bin = dir.write_executable("bin/git", "#!/bin/sh\n: > '" + marker.string() + "'\nexit 1\n");
  ScopedEnv path{"PATH", (dir.path() / "bin").c_str()};

  fs::path file() const { return config::config_path(); }
  void write_in_place(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(core::write_file_in_place(file(), text).ok());
  }
};

TEST_F(GaugeThresholdTest, MissingFileGivesTheDefaultWithoutRunningGit) {
  ASSERT_EQ(::access(bin.c_str(), X_OK), 0);
  GaugeThreshold t;
  EXPECT_EQ(t.get(0), 24000u);
  EXPECT_EQ(t.get(0), 24000u);
  EXPECT_EQ(t.reads(), 0u);
  EXPECT_FALSE(fs::exists(marker));

  // The same situation through Config::load does run git: the mark is a real witness.
  EXPECT_EQ(config::Config::load().auto_compact_threshold, 24000u);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GaugeThresholdTest, ValueIsConfigLoadsForEveryKindOfFile) {
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"valid object", config_text(1234), 1234},
      {"array form", R"([1, 2, 0.5, 777, "P", true, 9])", 777},
      {"unknown key kept out", config_text(55).insert(1, R"("theme": [1, null], )"), 55},
      {"zero", config_text(0), 0},
      {"missing key", R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
                         "auto_compact_threshold": 99, "system_prompt": "P"})", 24000},
      {"duplicate key", config_text(99).insert(1, R"("auto_compact_threshold": 98, )"), 24000},
      {"fraction", R"([1, 2, 0.5, 99.0, "P", true])", 24000},
      {"too large", R"([1, 2, 0.5, 4294967296, "P", true])", 24000},
      {"null timeout", config_text(99).insert(1, R"("command_timeout": null, )"), 24000},
      {"trailing text", config_text(99) + " x", 24000},
      {"not UTF-8", R"([1, 2, 0.5, 99, ")" "\xff" R"(", true])", 24000},
      {"empty", "", 24000},
  };
  for (const auto& c : cases) {
    write_in_place(c.text);
    GaugeThreshold t;
    EXPECT_EQ(t.get(0), c.want) << c.name;
    EXPECT_EQ(config::Config::read_file().ok(), c.want != 24000) << c.name;
  }
  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  GaugeThreshold t;
  EXPECT_EQ(t.get(0), 24000u);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GaugeThresholdTest, ReadsAgainOnlyWhenTheFileOrGenerationChanges) {
  write_in_place(config_text(1000));
  GaugeThreshold t;
  EXPECT_EQ(t.get(0), 1000u);
  EXPECT_EQ(t.get(0), 1000u);
  EXPECT_EQ(t.reads(), 1u) << "an unchanged file is not read again";

  write_in_place(config_text(20000));  // in place, one byte longer
  EXPECT_EQ(t.get(0), 20000u);

  config::Config c;
  c.system_prompt = "P";
  c.auto_compact_threshold = 30000;
  ASSERT_TRUE(config::Config::save(c).ok());
  EXPECT_EQ(t.get(0), 30000u);
  c.auto_compact_threshold = 40000;  // same size: only the replaced file's identity tells
  ASSERT_TRUE(config::Config::save(c).ok());
  EXPECT_EQ(t.get(0), 40000u);
  EXPECT_EQ(t.reads(), 4u);

  // Timestamps alone count.
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ(t.get(0), 40000u);
  EXPECT_EQ(t.reads(), 5u);

  // The interface saying it wrote the file, and forget(), drop the cache whatever the stamp.
  EXPECT_EQ(t.get(1), 40000u);
  EXPECT_EQ(t.reads(), 6u);
  t.forget();
  EXPECT_EQ(t.get(1), 40000u);
  EXPECT_EQ(t.reads(), 7u);

  fs::remove(file());
  EXPECT_EQ(t.get(1), 24000u);
  EXPECT_EQ(t.reads(), 7u);
  write_in_place(config_text(5));
  EXPECT_EQ(t.get(1), 5u);

  // Another configuration folder is another file.
  TempDir other;
  ScopedEnv xdg2("XDG_CONFIG_HOME", other.str().c_str());
  EXPECT_EQ(t.get(1), 24000u);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qh::tui
