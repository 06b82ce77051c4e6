#include "core/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/os_error.h"
#include "core/temp_marks.h"
#include "core/text.h"

namespace qh::core {
namespace {

namespace fs = std::filesystem;

// Follows a chain of symbolic links to the path that finally holds (or will hold) the data.
// Fails with ELOOP like the kernel does after 40 links.
Result<fs::path> final_target(const fs::path& p) {
  fs::path cur = p;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;  // a new file (possibly through a dangling link)
      return fail(last_os_error());
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    for (;;) {
      const ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(last_os_error());
      if (static_cast<std::size_t>(n) < buf.size()) {
        const fs::path link(std::string(buf.data(), static_cast<std::size_t>(n)));
        cur = link.is_absolute() ? link : cur.parent_path() / link;
        break;
      }
      buf.resize(buf.size() * 2);  // the link changed under us and grew
    }
  }
  return fail(os_error_text(ELOOP));
}

// Reads from the descriptor to its end, but at most `limit` + 1 bytes.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(std::min(static_cast<std::size_t>(st.st_size), limit + 1));
  char buf[65536];
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<OpenedFile> open_checked(int dirfd, const char* name, int flags, mode_t mode,
                                bool look_first) {
  flags = (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Looked at first: opening a device can act on it, and a FIFO opened for writing without a
  // reader fails with a puzzling ENXIO.
  struct stat before;
  if (look_first &&
      ::fstatat(dirfd, name, &before, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      !S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode) && !S_ISLNK(before.st_mode))
    return fail(std::string(NOT_REGULAR_FILE));
  auto opened = open_fd_at(dirfd, name, flags, mode);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(opened).value();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(NOT_REGULAR_FILE));
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

Result<UniqueFd> open_regular_at(int dirfd, const char* name, int flags, mode_t mode) {
  auto opened = open_checked(dirfd, name, flags, mode, true);
  if (!opened) return fail(opened.error());
  return std::move(opened->fd);
}

Result<OpenedFile> open_seen_regular(const char* path) {
  return open_checked(AT_FDCWD, path, O_RDONLY, 0, false);
}

Result<std::string> read_to_end(int fd) {
  return read_up_to(fd, std::numeric_limits<std::size_t>::max() - 1);
}

Result<std::string> read_file_bytes(const fs::path& p) {
  // Only a regular file: a FIFO planted in place of a settings file would otherwise hold the
  // caller for good, and a device could be endless.
  auto opened = open_checked(AT_FDCWD, p.c_str(), O_RDONLY, 0, true);
  if (!opened) return fail(opened.error());
  return read_to_end(opened->fd.get());
}

Result<std::string> read_text_to_end(int fd) {
  auto bytes = read_to_end(fd);
  if (bytes && !is_valid_utf8(*bytes)) return fail(std::string(NOT_UTF8));
  return bytes;
}

Result<std::string> read_text_file(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  if (bytes && !is_valid_utf8(*bytes)) return fail(std::string(NOT_UTF8));
  return bytes;
}

Result<std::string> read_file_bounded(const fs::path& p, std::size_t limit) {
  // A FIFO would read as an empty file (or fail when a writer is attached), a device may not end.
  auto opened = open_checked(AT_FDCWD, p.c_str(), O_RDONLY, 0, true);
  if (!opened) return fail(opened.error());
  return read_up_to(opened->fd.get(), limit);
}

Result<FileStamp> file_stamp(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail(last_os_error());
  auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

// A temporary file written and flushed, marked until the caller has renamed or removed it.
struct WrittenTemp {
  std::string name;
  TempFileMark mark;
};

// Writes `bytes` to a new file of our own beside `name` in the folder `dirfd` (so a rename stays on
// one file system), flushed, with `mode` when given: created with no more than it, so nobody can
// open it in between. On failure nothing is left behind.
Result<WrittenTemp> write_temp_beside(int dirfd, const std::string& name, std::string_view bytes,
                                      std::optional<mode_t> mode) {
  // The target's name is shortened so the temporary name stays within the file system's limit.
  static std::atomic<unsigned> counter{0};
  const std::string stem = name.substr(0, 200);
  std::string tmp;
  // Marked before it exists: a signal that ends the process while it is written removes it.
  std::optional<TempFileMark> mark;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = "." + stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    mark.emplace(dirfd, tmp);
    raw = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode ? (*mode & 0777) : 0666);
    if (raw < 0 && errno != EINTR && errno != EEXIST) break;  // a leftover of a dead process: next name
  }
  if (raw < 0) return fail(last_os_error());
  UniqueFd fd(raw);

  const auto abandon = [&](std::string why) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(std::move(why));
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return abandon(last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written) return abandon(written.error());
  if (::fsync(fd.get()) != 0) return abandon(last_os_error());
  if (auto closed = fd.close(); !closed) return abandon(closed.error());
  return WrittenTemp{std::move(tmp), std::move(*mark)};
}

// Makes a new name in the folder durable; a failure here no longer affects the file's contents.
void sync_folder(int dirfd) {
  const int dfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// The folder of `p`, held for lookups below it.
Result<UniqueFd> open_folder_of(const fs::path& p) {
  const fs::path dir = p.parent_path();
  return open_fd(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

Result<void> atomic_write_file(const fs::path& p, std::string_view bytes, std::optional<mode_t> new_file_mode) {
  auto target = final_target(p);
  if (!target) return fail(target.error());
  const fs::path dest = std::move(target.value());

  struct stat old;
  std::optional<mode_t> mode = new_file_mode;
  if (::stat(dest.c_str(), &old) == 0) mode = old.st_mode & 07777;
  auto folder = open_folder_of(dest);
  if (!folder) return fail(folder.error());
  return replace_file_at(folder->get(), dest.filename().native(), bytes, mode);
}

Result<void> replace_file_at(int dirfd, const std::string& name, std::string_view bytes,
                             std::optional<mode_t> mode) {
  auto tmp = write_temp_beside(dirfd, name, bytes, mode);
  if (!tmp) return fail(tmp.error());
  if (::renameat(dirfd, tmp->name.c_str(), dirfd, name.c_str()) != 0) {
    const std::string why = last_os_error();
    ::unlinkat(dirfd, tmp->name.c_str(), 0);
    return fail(why);
  }
  sync_folder(dirfd);
  return {};
}

Result<bool> create_file_atomic(const fs::path& p, std::string_view bytes, std::optional<mode_t> mode) {
  auto folder = open_folder_of(p);
  if (!folder) return fail(folder.error());
  const int dirfd = folder->get();
  const std::string name = p.filename().native();
  auto tmp = write_temp_beside(dirfd, name, bytes, mode);
  if (!tmp) return fail(tmp.error());
  const bool renamed = ::renameat2(dirfd, tmp->name.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0;
  int err = renamed ? 0 : errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without that rename: a hard link takes a name just as exclusively.
    err = ::linkat(dirfd, tmp->name.c_str(), dirfd, name.c_str(), 0) == 0 ? 0 : errno;
  }
  if (!renamed) ::unlinkat(dirfd, tmp->name.c_str(), 0);
  if (err == EEXIST) return false;
  if (err != 0) return fail(os_error_text(err));
  sync_folder(dirfd);
  return true;
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
}

fs::path current_dir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return fs::path(std::string(buf.data()));
    if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = open_regular_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (!opened) return fail(opened.error());
  return replace_contents(std::move(opened).value(), bytes);
}

Result<void> replace_contents(UniqueFd fd, std::string_view bytes) {
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

Result<void> write_whole_file(UniqueFd fd, int dirfd, const std::string& name, std::string_view bytes) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  // Another name of this file may lie anywhere the user can write (~/.bashrc): writing in place
  // would change it there too.
  if (st.st_nlink <= 1) return replace_contents(std::move(fd), bytes);
  fd.reset();
  return replace_file_at(dirfd, name, bytes, st.st_mode & 07777);
}

Result<void> write_file_no_follow(const std::filesystem::path& p, std::string_view bytes) {
  // A name that did not exist cannot have been prepared by anyone.
  constexpr int NEW_FILE = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    const int fd = ::open(p.c_str(), NEW_FILE, 0666);
    if (fd >= 0) return replace_contents(UniqueFd(fd), bytes);
    if (errno == EEXIST) break;
    if (errno != EINTR) return fail(last_os_error());
  }
  auto opened = open_regular_at(AT_FDCWD, p.c_str(), O_WRONLY | O_NOFOLLOW);
  if (!opened) return fail(opened.error());
  auto folder = open_folder_of(p);
  if (!folder) return fail(folder.error());
  return write_whole_file(std::move(opened).value(), folder->get(), p.filename().native(), bytes);
}

Result<void> create_directories(const std::filesystem::path& dir, mode_t mode) {
  const std::string& text = dir.native();
  std::size_t end = 0;
  while (end < text.size()) {
    end = text.find('/', end + 1);
    if (end == std::string::npos) end = text.size();
    if (text[end - 1] == '/') continue;  // a run of slashes
    const std::string prefix = text.substr(0, end);
    const bool last = text.find_first_not_of('/', end) == std::string::npos;
    if (::mkdir(prefix.c_str(), last ? mode : 0777) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return fail(os_error_text(err));
    // Something is there. Below the last component the next mkdir tells what is wrong with it
    // (not a folder, a loop of links); the last one has to be a folder itself.
    if (!last) continue;
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return fail(last_os_error());
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
  }
  return {};
}

}  // namespace qh::core
