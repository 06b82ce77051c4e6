// Bounds of the tools under hostile input, measured in a process of their own (qh_tool_probe):
// endless command output, files of gigabytes and allocation failures inside a call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/temp_dir.h"

namespace qh::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Peak resident memory allowed for a probe: its own start-up takes about 10 MiB, while each
// unbounded case below holds hundreds of megabytes or more.
constexpr std::int64_t kPeakKib = 100 * 1024;

struct Probe {
  json result;
  std::int64_t peak_rss_kib = 0;
  std::int64_t call_ms = 0;
};

Probe probe(const std::string& tool, const json& args, const std::string& address_space_mib = "") {
  std::vector<std::string> argv = {QH_TOOL_PROBE, tool, args.dump()};
  if (!address_space_mib.empty()) argv.push_back(address_space_mib);
  auto run = core::run_captured(argv);
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error());
  if (!run.ok()) return {};
  EXPECT_TRUE(run->status.success()) << "probe ended with status " << run->status.raw << ": " << run->err;
  if (!run->status.success()) return {};
  json out = json::parse(run->out);
  return {out["result"], out["peak_rss_kib"].get<std::int64_t>(), out["call_ms"].get<std::int64_t>()};
}

// A file of `size` bytes whose pieces are written at their offsets; the rest is a hole of zeros.
void sparse_file(const fs::path& p, std::initializer_list<std::pair<off_t, std::string>> pieces, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ToolLimits, EndlessCommandOutputIsBoundedAndTheTimeOutIsPrompt) {
  Probe yes = probe("run_command", {{"command", "yes"}, {"timeout", 2}});
  EXPECT_EQ(yes.result, (json{{"error", "Command timed out after 2s"}}));
  // The time-out, not the endless output, ends the call: not before it, and not long after it. The
  // upper bound only catches a call that waits on: reaping the child on a loaded machine has taken
  // over 300 ms.
  EXPECT_GE(yes.call_ms, 2000);
  EXPECT_LT(yes.call_ms, 12000);
  if (!kSanitized) {
    EXPECT_LT(yes.peak_rss_kib, kPeakKib);
  }

  // A known volume, so the bound does not depend on how fast the machine runs `yes`.
  Probe zeros = probe("run_command", {{"command", "head -c 400000000 /dev/zero; echo done >&2"}});
  EXPECT_EQ(zeros.result["success"], true);
  EXPECT_EQ(zeros.result["stdout"], std::string(10000, '\0') + "...(truncated)");
  EXPECT_EQ(zeros.result["stderr"], "done");
  if (!kSanitized) {
    EXPECT_LT(zeros.peak_rss_kib, kPeakKib);
  }
}

TEST(ToolLimits, GigabyteFilesAreReadAndSearchedInBoundedMemory) {
  test::TempDir dir;
  const off_t size = off_t{3} << 30;
  const std::string head = "needle line\n" + std::string(600, 'x') + "\n";
  const std::string tail = "\nlast Needle\n";
  const fs::path big = dir.path() / "big.txt";
  // Line 3 is the hole: about 3 GB of zero bytes without a line feed.
  sparse_file(big, {{0, head}, {size - static_cast<off_t>(tail.size()), tail}}, size);

  Probe read = probe("read_file", {{"path", big.string()}});
  EXPECT_EQ(read.result["content"], head + std::string(50000 - head.size(), '\0'));
  EXPECT_EQ(read.result["total_bytes"], static_cast<std::uint64_t>(size));
  EXPECT_EQ(read.result["truncated"], true);
  if (!kSanitized) {
    EXPECT_LT(read.peak_rss_kib, kPeakKib);
  }

  Probe grep = probe("grep_search", {{"pattern", "NEEDLE"}, {"path", dir.str()}});
  const std::string file = big.string();
  EXPECT_EQ(grep.result["matches"], (json{{{"content", "needle line"}, {"file", file}, {"line", 1}},
                                          {{"content", "last Needle"}, {"file", file}, {"line", 4}}}));
  if (!kSanitized) {
    EXPECT_LT(grep.peak_rss_kib, kPeakKib);
  }
}

TEST(ToolLimits, AllocationFailureInsideASearchWorkerBecomesAnErrorResult) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's own reservations need more address space than the limit";
  test::TempDir dir;
  // One matching line of 1.5 GB: its "content" cannot be built within 1 GiB of address space.
  sparse_file(dir.path() / "huge.txt", {{0, "needle" + std::string(600, 'x')}}, off_t{3} << 29);
  Probe grep = probe("grep_search", {{"pattern", "needle"}, {"path", dir.str()}}, "1024");
  EXPECT_EQ(grep.result, (json{{"error", "Failed to run grep_search: out of memory"}}));
}

}  // namespace
}  // namespace qh::tools
