#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qh::test {

namespace {

// Makes every folder below `p` writable, so that remove_all can empty it; tests may leave read-only
// folders behind.
void remove_tree(const std::filesystem::path& p) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           p, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(p, ec);
}

// The folder below the temporary folder that holds every TempDir of one run of a test program,
// removed when that program exits. It is named in the environment, so a copy of the program
// started by a test (a death test's child is one) makes its folders there too: such a copy may
// end without running any destructor, and what it made still goes with the folder.
class RunFolder {
 public:
  RunFolder() {
    static constexpr const char* kVariable = "QH_TEST_RUN_FOLDER";
    if (const char* given = std::getenv(kVariable); given != nullptr && std::filesystem::is_directory(given)) {
      path_ = given;
      return;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "qh-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    owner_ = ::getpid();
    if (setenv(kVariable, tmpl.c_str(), 1) != 0) std::abort();
  }
  ~RunFolder() {
    // Only by the process that made it: a forked child that exits normally must not take it away.
    if (owner_ == ::getpid()) remove_tree(path_);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = 0;
};

const std::filesystem::path& run_folder() {
  static RunFolder folder;
  return folder.path();
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (run_folder() / "XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

std::filesystem::path TempDir::write(const std::string& relative, const std::string& bytes) const {
  auto p = path_ / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  return p;
}

std::filesystem::path TempDir::write_executable(const std::string& relative, const std::string& bytes) const {
  auto p = write(relative, bytes);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);  // throws on failure
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(p);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

}  // namespace qh::test
