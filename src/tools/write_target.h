#pragma once
// Where a write to a path lands: the path resolved one component at a time below folder
// descriptors, as the kernel resolves it. The write guard judges the resolved components, and the
// write opens the file below the very folder the guard looked at, so a link swapped in between
// cannot send it elsewhere.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace qh::tools {

class WriteTarget {
 public:
  // What a resolution does with a symbolic link on the way.
  enum class Links { Follow, Refuse };

  // Resolves `path` (a relative one from the current folder): "." components are dropped, a
  // symbolic link is replaced by its target (an absolute one restarts at the root) before any
  // ".." after it applies, each ".." removes the component before it (never above the root), and
  // components that do not exist are kept as written. Every lookup is an fstatat, readlinkat or
  // openat below the folder reached so far, so no joined text ever has to fit the kernel's path
  // limit, and only one folder is held open at a time. When the current folder has no name (it
  // was removed), the folder reached is named by climbing to the root, so the result is absolute
  // all the same. Failure, for the guard to refuse on: the OS error text of any lookup that fails
  // other than by the component not existing (or by a name too long to exist), ELOOP after 40
  // links included; "{path so far} is a symbolic link" for a link met under Links::Refuse; the
  // OS text of ENOENT when the folder reached cannot be named (it lies in a removed folder).
  static core::Result<WriteTarget> resolve(const std::filesystem::path& path, Links links = Links::Follow);

  // The components reached, from the root.
  const std::vector<std::string>& components() const { return comps_; }
  bool absolute() const { return absolute_; }
  // The components joined with "/" (a leading "/" when absolute).
  std::string text() const;
  // Nothing is at the last component and the text names no folder: a write creates the file.
  bool missing() const {
    return !last_exists_ && held_ < comps_.size() && !names_folder_ && deferred_error_ == 0;
  }

  // Creates the folders above the file that did not exist when the path was resolved (0777 less
  // the umask), each below the one before and never through a link. Failure: the OS error text;
  // "File exists (os error 17)" when something other than a folder holds the file's own folder.
  core::Result<void> create_folders();

  // Opens the file below the folder held, following no link on the way, so a link swapped in after
  // the resolution makes the open fail instead of leading elsewhere. Only a regular file is opened
  // (core::open_regular_at; O_TRUNC is not applied, callers truncate). With O_CREAT a missing file
  // is created 0666 less the umask. Failure: the OS error text or core::NOT_REGULAR_FILE.
  core::Result<core::UniqueFd> open_file(int flags) const;

  // Writes `bytes` as the whole file, opened as open_file(O_WRONLY | O_CREAT) does; a file with
  // other names (hard links) is replaced instead of rewritten (core::write_whole_file). Creates no
  // folder. Failure: the OS error text or core::NOT_REGULAR_FILE.
  core::Result<void> write(std::string_view bytes) const;

  // Removes the file below the folder held (a link there is removed, not followed). Nothing there,
  // or a folder on the way missing, is no failure. Failure: the OS error text (EISDIR's when a
  // folder stands there).
  core::Result<void> remove() const;

 private:
  // The folder the file lies in, reached below the one held; `owned` is set when it is not the
  // held one itself.
  struct Parent {
    core::UniqueFd owned;
    int fd = -1;
  };
  core::Result<Parent> parent() const;
  // The file below the folder `dir` (the parent), as open_file opens it.
  core::Result<core::UniqueFd> open_in(int dir, int flags) const;

  bool absolute_ = true;
  // The text ends with "/", "." or "..", so it cannot name a file.
  bool names_folder_ = false;
  std::vector<std::string> comps_;
  // The folder named by the first `held_` components; the ones after it did not exist as folders.
  core::UniqueFd folder_;
  std::size_t held_ = 0;
  // The last component was found to exist (as something other than a link).
  bool last_exists_ = false;
  // A ".." applied to something that is not a folder: the kernel fails there (ENOTDIR), so the
  // write does too, although the guard judges the rest.
  int deferred_error_ = 0;
};

}  // namespace qh::tools
