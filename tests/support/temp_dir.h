#pragma once
// A temporary folder removed with everything below it when the object goes away. The folders of one
// run of a test program lie in one folder of the temporary folder, which goes at the program's exit
// with whatever a copy of the program started by a test (a death test's child) left there.
#include <filesystem>
#include <set>
#include <string>

namespace qh::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes bytes to a file below the folder, creating parent folders; returns its full path.
  std::filesystem::path write(const std::string& relative, const std::string& bytes) const;
  // The same, then makes the file executable by its owner; throws if that fails, so a test never
  // runs on with a program that cannot start.
  std::filesystem::path write_executable(const std::string& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file as bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& p);

// The names of the entries in a folder, sorted, so tests can compare whole listings.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Sets an environment variable for the life of the object, then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Changes the current directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& p);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace qh::test
