#include "core/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

constexpr const char* kChildFlag = "QH_ENV_TEST_CHILD";
constexpr const char* kName = "QH_ENV_TEST_SECRET";
constexpr const char* kValue = "s3cret-41c9";

// The variable has to be in the block the process started with, which only a fresh process has:
// the checks run in a copy of this program started with it.
TEST(Env, ATakenVariableIsGoneFromEveryViewOfTheEnvironment) {
  if (std::getenv(kChildFlag) == nullptr) {
    SpawnOptions options;
    options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=Env.ATakenVariableIsGoneFromEveryViewOfTheEnvironment"};
    options.extra_env = {{kChildFlag, "1"}, {kName, kValue}};
    auto child = Child::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto run = wait_with_timeout(*child, 120);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    return;
  }

  const std::string entry = std::string(kName) + "=" + kValue;
  ASSERT_NE(test::read_file("/proc/self/environ").find(entry), std::string::npos);
  EXPECT_EQ(take_env_var(kName), kValue);
  EXPECT_EQ(std::getenv(kName), nullptr);
  EXPECT_EQ(take_env_var(kName), std::nullopt) << "taken once";
  for (const std::string& path : {std::string("/proc/self/environ"), std::string("/proc/thread-self/environ"),
                                  "/proc/" + std::to_string(::getpid()) + "/environ"}) {
    const std::string text = test::read_file(path);
    EXPECT_EQ(text.find(kValue), std::string::npos) << path;
    EXPECT_NE(text.find(kChildFlag), std::string::npos) << path << ": the other variables stay";
  }
  auto env = run_captured({"env"});
  ASSERT_TRUE(env.ok()) << env.error();
  EXPECT_EQ(env->out.find(kName), std::string::npos);
  EXPECT_NE(env->out.find(kChildFlag), std::string::npos);
}

}  // namespace
}  // namespace qh::core
