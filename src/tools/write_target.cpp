#include "tools/write_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>

#include "core/fs.h"
#include "core/os_error.h"

namespace qh::tools {

namespace {

// Linux gives up on a lookup after this many links (ELOOP); so do we.
constexpr int MAX_LINKS_FOLLOWED = 40;

void push_components(std::deque<std::string>& queue, std::string_view text, bool at_front) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  queue.insert(at_front ? queue.begin() : queue.end(), parts.begin(), parts.end());
}

// A folder below `dir`, opened only to look things up below it and never through a link (a link
// gives ENOTDIR). Returns the descriptor, or -errno.
int open_folder_raw(int dir, const char* name) {
  for (;;) {
    const int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

core::Result<core::UniqueFd> open_folder(int dir, const char* name) {
  const int fd = open_folder_raw(dir, name);
  if (fd < 0) return core::fail(core::os_error_text(-fd));
  return core::UniqueFd(fd);
}

core::Result<std::string> read_link(int dir, const char* name, off_t size_hint) {
  std::string target(static_cast<std::size_t>(size_hint > 0 ? size_hint : 0) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return core::fail(core::last_os_error());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link changed under us and grew
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The name under which the folder `child` is listed in the folder `parent`.
core::Result<std::string> name_in(int parent, const struct stat& child) {
  auto listing = core::open_fd_at(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!listing) return core::fail(listing.error());
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing->get()));
  if (!dir) return core::fail(core::last_os_error());
  listing->release();
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name == "." || name == ".." || (ent->d_type != DT_DIR && ent->d_type != DT_UNKNOWN)) continue;
    // Compared by fstatat, not d_ino: a mount point lists the inode it covers.
    struct stat st;
    if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == child.st_dev && st.st_ino == child.st_ino)
      return std::string(name);
  }
  if (errno != 0) return core::fail(core::last_os_error());
  return core::fail(core::os_error_text(ENOENT));
}

// The names leading from the root to the folder `fd`, found by climbing ".." and looking the
// folder up in each parent, as getcwd does; no text has to fit the path limit. A folder that was
// removed, or one outside the root, has no name: ENOENT's text.
core::Result<std::vector<std::string>> folder_names(int fd) {
  struct stat root;
  if (::stat("/", &root) != 0) return core::fail(core::last_os_error());
  auto start = open_folder(fd, ".");
  if (!start) return core::fail(start.error());
  core::UniqueFd here = std::move(start).value();
  std::vector<std::string> names;
  for (;;) {
    struct stat st;
    if (::fstat(here.get(), &st) != 0) return core::fail(core::last_os_error());
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) break;
    if (st.st_nlink == 0) return core::fail(core::os_error_text(ENOENT));
    auto up = open_folder(here.get(), "..");
    if (!up) return core::fail(up.error());
    struct stat above;
    if (::fstat(up->get(), &above) != 0) return core::fail(core::last_os_error());
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return core::fail(core::os_error_text(ENOENT));
    auto name = name_in(up->get(), st);
    if (!name) return core::fail(name.error());
    names.push_back(std::move(name).value());
    here = std::move(up).value();
  }
  std::reverse(names.begin(), names.end());
  return names;
}

bool names_folder(std::string_view text) {
  if (text.empty() || text.back() == '/') return true;
  const std::string_view last = text.substr(text.rfind('/') + 1);  // npos + 1 == 0
  return last == "." || last == "..";
}

}  // namespace

core::Result<WriteTarget> WriteTarget::resolve(const std::filesystem::path& path, Links links) {
  WriteTarget out;
  std::string text = path.native();
  if (text.empty() || text[0] != '/') {
    // Judged as an absolute path where the current folder's name is known.
    if (std::string cwd = core::current_dir().native(); !cwd.empty()) {
      if (cwd.back() != '/') cwd += '/';
      text = cwd + text;
    }
  }
  out.names_folder_ = names_folder(text);
  out.absolute_ = !text.empty() && text[0] == '/';
  auto start = open_folder(AT_FDCWD, out.absolute_ ? "/" : ".");
  if (!start) return core::fail(start.error());
  out.folder_ = std::move(start).value();

  std::deque<std::string> queue;
  push_components(queue, text, false);
  int followed = 0;
  while (!queue.empty()) {
    std::string comp = std::move(queue.front());
    queue.pop_front();
    if (comp == ".") continue;
    const bool all_held = out.held_ == out.comps_.size();
    if (comp == "..") {
      if (!out.comps_.empty() && out.comps_.back() != "..") {
        if (all_held) {
          // The folder's real parent, as the kernel takes it.
          auto up = open_folder(out.folder_.get(), "..");
          if (!up) return core::fail(up.error());
          out.folder_ = std::move(up).value();
          --out.held_;
        } else if (out.held_ + 1 == out.comps_.size() && out.last_exists_) {
          // Something that is not a folder has no "..": the kernel stops here.
          out.deferred_error_ = ENOTDIR;
        }
        out.comps_.pop_back();
        out.last_exists_ = false;
      } else if (!out.absolute_) {
        // Above the current folder, whose name is unknown: climb for real and keep it visible.
        out.comps_.push_back(comp);
        if (all_held) {
          auto up = open_folder(out.folder_.get(), "..");
          if (!up) return core::fail(up.error());
          out.folder_ = std::move(up).value();
          ++out.held_;
        }
      }
      continue;
    }
    out.comps_.push_back(std::move(comp));
    out.last_exists_ = false;
    // Below a component that does not exist or is not a folder, the rest is kept as written: the
    // write creates missing folders as plain folders, and cannot pass through a file.
    if (!all_held) continue;
    const int dir = out.folder_.get();
    const char* name = out.comps_.back().c_str();
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name longer than any folder entry can be names nothing: the write fails right there.
      if (errno == ENOENT || errno == ENAMETOOLONG) continue;
      return core::fail(core::last_os_error());
    }
    out.last_exists_ = true;
    if (S_ISLNK(st.st_mode)) {
      if (links == Links::Refuse) return core::fail(out.text() + " is a symbolic link");
      if (++followed > MAX_LINKS_FOLLOWED) return core::fail(core::os_error_text(ELOOP));
      auto target = read_link(dir, name, st.st_size);
      if (!target) return core::fail(target.error());
      // An empty target leads nowhere: kept as the component, which no write opens (no link is
      // followed when the file is opened).
      if (target->empty()) continue;
      out.comps_.pop_back();
      out.last_exists_ = false;
      if ((*target)[0] == '/') {
        auto root = open_folder(AT_FDCWD, "/");
        if (!root) return core::fail(root.error());
        out.folder_ = std::move(root).value();
        out.comps_.clear();
        out.held_ = 0;
        out.absolute_ = true;
      }
      push_components(queue, *target, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto folder = open_folder(dir, name);
    if (!folder) return core::fail(folder.error());
    out.folder_ = std::move(folder).value();
    ++out.held_;
  }
  if (!out.absolute_) {
    // Only ".." can lead out of a removed folder: the folder reached is judged by its real name.
    auto names = folder_names(out.folder_.get());
    if (!names) return core::fail(names.error());
    std::vector<std::string> comps = std::move(names).value();
    const std::size_t held = comps.size();
    comps.insert(comps.end(), out.comps_.begin() + static_cast<std::ptrdiff_t>(out.held_), out.comps_.end());
    out.comps_ = std::move(comps);
    out.held_ = held;
    out.absolute_ = true;
  }
  return out;
}

std::string WriteTarget::text() const {
  std::string out;
  for (std::size_t i = 0; i < comps_.size(); ++i) {
    if (i > 0 || absolute_) out += '/';
    out += comps_[i];
  }
  if (out.empty() && absolute_) out.push_back('/');
  return out;
}

core::Result<void> WriteTarget::create_folders() {
  if (deferred_error_ != 0) return core::fail(core::os_error_text(deferred_error_));
  // Every component but the last, from the first one not held.
  while (held_ + 1 < comps_.size()) {
    const char* name = comps_[held_].c_str();
    if (::mkdirat(folder_.get(), name, 0777) != 0 && errno != EEXIST)
      return core::fail(core::last_os_error());
    int fd = open_folder_raw(folder_.get(), name);
    // The file's own folder taken by something else reads as the mkdir's refusal.
    if (fd == -ENOTDIR && held_ + 2 == comps_.size()) fd = -EEXIST;
    if (fd < 0) return core::fail(core::os_error_text(-fd));
    folder_ = core::UniqueFd(fd);
    ++held_;
  }
  return {};
}

core::Result<WriteTarget::Parent> WriteTarget::parent() const {
  if (deferred_error_ != 0) return core::fail(core::os_error_text(deferred_error_));
  // The path names a folder that exists (or the root).
  if (held_ == comps_.size()) return core::fail(core::os_error_text(EISDIR));
  Parent out;
  out.fd = folder_.get();
  for (std::size_t i = held_; i + 1 < comps_.size(); ++i) {
    auto folder = open_folder(out.fd, comps_[i].c_str());  // did not exist when resolved
    if (!folder) return core::fail(folder.error());
    out.owned = std::move(folder).value();
    out.fd = out.owned.get();
  }
  return out;
}

core::Result<core::UniqueFd> WriteTarget::open_in(int dir, int flags) const {
  const char* name = comps_.back().c_str();
  if (names_folder_) {
    // As open(2) treats "name/": a folder is no file, and a file is no folder.
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return core::fail(core::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR));
    return core::fail(core::os_error_text((flags & O_CREAT) ? EISDIR : ENOENT));
  }
  return core::open_regular_at(dir, name, flags | O_NOFOLLOW, 0666);
}

core::Result<core::UniqueFd> WriteTarget::open_file(int flags) const {
  auto dir = parent();
  if (!dir) return core::fail(dir.error());
  return open_in(dir->fd, flags);
}

core::Result<void> WriteTarget::write(std::string_view bytes) const {
  auto dir = parent();
  if (!dir) return core::fail(dir.error());
  auto opened = open_in(dir->fd, O_WRONLY | O_CREAT);
  if (!opened) return core::fail(opened.error());
  return core::write_whole_file(std::move(opened).value(), dir->fd, comps_.back(), bytes);
}

core::Result<void> WriteTarget::remove() const {
  // A file or a missing folder on the way, or a file where the text names a folder ("name/"):
  // nothing can be there, as unlink(2) finds with ENOTDIR or ENOENT.
  if (deferred_error_ == ENOTDIR || held_ + 1 < comps_.size() || (names_folder_ && held_ < comps_.size()))
    return {};
  if (held_ == comps_.size()) return core::fail(core::os_error_text(EISDIR));
  if (::unlinkat(folder_.get(), comps_.back().c_str(), 0) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return core::fail(core::last_os_error());
}

}  // namespace qh::tools
