#include "core/env.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

constexpr const char* kChildFlag = "QH_ENV_TEST_CHILD";
constexpr const char* kName = "QH_ENV_TEST_SECRET";
constexpr const char* kValue = "s3cret-41c9";

constexpr const char* kPlain = "plain";
constexpr const char* kNonDumpable = "non-dumpable";
constexpr const char* kNonDumpableNobody = "non-dumpable, run by nobody";
constexpr uid_t kNobody = 65534;

// The variable has to be in the block the process started with, which only a fresh process has:
// the checks run in a copy of this program started with it, which takes it as `mode` says.
void run_in_fresh_copy(const char* test, const std::string& mode) {
  SpawnOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=Env.") + test};
  options.extra_env = {{kChildFlag, mode}, {kName, kValue}};
  auto child = Child::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto run = wait_with_timeout(*child, 120);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->status.success()) << mode << "\n" << run->out << run->err;
}

// In the copy: takes the variable and looks for it everywhere.
void take_and_look(const std::string& mode) {
  const std::string entry = std::string(kName) + "=" + kValue;
  ASSERT_NE(test::read_file("/proc/self/environ").find(entry), std::string::npos);
  if (mode == kNonDumpableNobody) {
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
  }
  if (mode != kPlain) {
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
  }

  EXPECT_EQ(take_env_var(kName), kValue);
  EXPECT_EQ(std::getenv(kName), nullptr);
  EXPECT_EQ(take_env_var(kName), std::nullopt) << "taken once";

  // Dumpable again, so that this copy may read its own /proc files as any user.
  if (mode != kPlain) {
    ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  }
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

TEST(Env, ATakenVariableIsGoneFromEveryViewOfTheEnvironment) {
  if (const char* mode = std::getenv(kChildFlag)) return take_and_look(mode);
  run_in_fresh_copy("ATakenVariableIsGoneFromEveryViewOfTheEnvironment", kPlain);
}

// A non-dumpable process cannot open its own /proc/<pid>/mem unless it is root.
TEST(Env, ATakenVariableIsGoneWhenTakenByANonDumpableProcess) {
  if (const char* mode = std::getenv(kChildFlag)) return take_and_look(mode);
  std::vector<std::string> modes = {kNonDumpable};
  if (::geteuid() == 0) modes.emplace_back(kNonDumpableNobody);
  for (const std::string& mode : modes) run_in_fresh_copy("ATakenVariableIsGoneWhenTakenByANonDumpableProcess", mode);
}

}  // namespace
}  // namespace qh::core
