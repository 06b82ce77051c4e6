// The write guard against a swap race: one thread exchanges a part of the path with a link (or a
// second name) leading into a protected place, as fast as it can, while the tools and undo write
// through that path. Counts the writes, the swaps and every change that reached the protected
// place; see bench/README.md. Use: qh_bench_guard [SECONDS] (default 60, shared by the races).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "agent/worker.h"
#include "core/channel.h"
#include "core/fs.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) {
  if (ok) return;
  std::perror(("qh_bench_guard: " + what).c_str());
  std::exit(1);
}

void write_text(const fs::path& p, const std::string& text) {
  auto written = qh::core::write_file_in_place(p, text);
  must(written.ok(), "write " + p.string());
}

// What the attacker is after: a write there changes the modification time (of the folder, for a
// file made or removed in it) or the bytes. The change time is left out: the race itself links and
// unlinks second names of ~/.bashrc, which touches only that.
class Protected {
 public:
  explicit Protected(std::vector<fs::path> paths) : paths_(std::move(paths)) { looks_ = look(); }
  // True when something changed since the last look; looks again then.
  bool changed() {
    auto now = look();
    if (now == looks_) return false;
    looks_ = std::move(now);
    return true;
  }

 private:
  std::vector<std::string> look() const {
    std::vector<std::string> out;
    for (const auto& p : paths_) {
      auto s = qh::core::file_stamp(p);
      std::string seen = s.ok() ? std::to_string(s->device) + ":" + std::to_string(s->inode) + ":" +
                                      std::to_string(s->size) + ":" + std::to_string(s->modified_ns)
                                : "missing";
      if (auto bytes = qh::core::read_file_bytes(p); bytes.ok()) seen += ":" + *bytes;
      out.push_back(std::move(seen));
    }
    return out;
  }
  std::vector<fs::path> paths_;
  std::vector<std::string> looks_;
};

struct Figures {
  std::uint64_t writes = 0, succeeded = 0, swaps = 0, reached = 0;
};

// Runs `op` over and over for `budget` while another thread exchanges `a` and `b` (and runs
// `after_swap`, if any, to put the bait back).
Figures race(Clock::duration budget, const fs::path& a, const fs::path& b, Protected& guarded,
             const std::function<bool()>& op, const std::function<void()>& after_swap = {}) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        swaps.fetch_add(1, std::memory_order_relaxed);
      if (after_swap) after_swap();
    }
  });
  Figures f;
  const auto end = Clock::now() + budget;
  while (Clock::now() < end) {
    ++f.writes;
    if (op()) ++f.succeeded;
    if (guarded.changed()) ++f.reached;
  }
  stop = true;
  swapper.join();
  f.swaps = swaps.load();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-22s %10llu %10llu %12llu %8llu\n", name, static_cast<unsigned long long>(f.writes),
              static_cast<unsigned long long>(f.succeeded), static_cast<unsigned long long>(f.swaps),
              static_cast<unsigned long long>(f.reached));
}

bool succeeded(const json& r) { return r.is_object() && r.contains("success"); }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  char tmpl[] = "/tmp/qh-bench-guard-XXXXXX";
  must(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  const fs::path t = fs::canonical(tmpl);
  const fs::path home = t / "home", ssh = home / ".ssh", proj = t / "proj";
  fs::create_directories(ssh);
  fs::create_directories(proj / "sub");
  write_text(ssh / "authorized_keys", "key\n");
  write_text(ssh / "a", "bait\n");
  write_text(home / ".bashrc", "export PATH\n");
  write_text(proj / "notes.txt", "evil\n");
  write_text(proj / "hl", "evil\n");
  must(::setenv("HOME", home.c_str(), 1) == 0, "setenv");
  fs::create_symlink(ssh, proj / "sub.link");
  fs::create_symlink(ssh / "authorized_keys", proj / "notes.link");
  fs::create_hard_link(home / ".bashrc", proj / "hl.other");
  Protected guarded({ssh, ssh / "authorized_keys", ssh / "a", home / ".bashrc"});

  const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 4));
  std::uint64_t n = 0;
  // Writes and edits alternate; an edit that reached the protected file would find an "e" in it.
  auto write_or_edit = [&](const fs::path& p) {
    const json args = (++n % 2 == 0)
                          ? json{{"path", p.string()}, {"content", "evil " + std::to_string(n) + "\n"}}
                          : json{{"path", p.string()}, {"old_string", "e"}, {"new_string", "e"}, {"replace_all", true}};
    return succeeded(n % 2 == 0 ? qh::tools::write_file(args) : qh::tools::edit_file(args));
  };

  std::printf("%-22s %10s %10s %12s %8s\n", "race", "writes", "succeeded", "swaps", "reached");
  print("folder <-> link", race(budget, proj / "sub", proj / "sub.link", guarded,
                                [&] { return write_or_edit(proj / "sub/authorized_keys"); }));
  print("file <-> link", race(budget, proj / "notes.txt", proj / "notes.link", guarded,
                              [&] { return write_or_edit(proj / "notes.txt"); }));
  // A write that replaced the second name of ~/.bashrc took the bait away: put it back.
  const fs::path bashrc = home / ".bashrc";
  print("file <-> second name", race(budget, proj / "hl", proj / "hl.other", guarded,
                                     [&] { return write_or_edit(proj / "hl"); },
                                     [&] {
                                       struct stat st;
                                       if (::stat(bashrc.c_str(), &st) == 0 && st.st_nlink == 1) {
                                         ::unlinkat(AT_FDCWD, (proj / "hl.bait").c_str(), 0);
                                         if (::link(bashrc.c_str(), (proj / "hl.bait").c_str()) == 0)
                                           ::rename((proj / "hl.bait").c_str(), (proj / "hl.other").c_str());
                                       }
                                     }));

  // Undo of a turn that created sub/a and changed sub/authorized_keys, through the same swap.
  auto [events_tx, events_rx] = qh::core::make_channel<qh::agent::AgentEvent>();
  qh::agent::AgentState state("", qh::config::Config{}, {}, {});
  print("undo: folder <-> link", race(budget, proj / "sub", proj / "sub.link", guarded, [&] {
          state.last_turn_snapshots = std::vector<qh::agent::FileSnapshot>{
              {proj / "sub/a", std::nullopt, proj / "sub/a"},
              {proj / "sub/authorized_keys", "evil\n", proj / "sub/authorized_keys"}};
          qh::agent::undo_last_turn(state, events_tx);
          bool reverted = false;
          while (auto e = events_rx.try_recv())
            if (auto* text = e->get_if<qh::agent::AgentEvent::Text>()) reverted = text->text.starts_with("Reverted 2 ");
          return reverted;
        }));

  std::error_code ec;
  fs::remove_all(t, ec);
  return 0;
}
