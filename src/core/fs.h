#pragma once
// File helpers for the system's own files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace qh::core {

// A path as display text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Reads a whole regular file as bytes, links followed; opened without waiting, as open_regular_at
// does. Failure: the OS error text ("No such file or directory (os error 2)", "Is a directory (os
// error 21)") or NOT_REGULAR_FILE for anything else (a FIFO, a socket, a device).
Result<std::string> read_file_bytes(const std::filesystem::path& p);

// The failure text for bytes that are not UTF-8 where text is expected.
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

// Reads a whole regular file as UTF-8 text. Failure: the texts of read_file_bytes or NOT_UTF8.
Result<std::string> read_text_file(const std::filesystem::path& p);

// Reads at most `limit` bytes of a regular file, links followed; a file still longer than that
// yields limit + 1 bytes, so a file that grew after a size test is never loaded whole. Opened as
// read_file_bytes opens, so a FIFO or device is refused without waiting. Failure: the texts of
// read_file_bytes.
Result<std::string> read_file_bounded(const std::filesystem::path& p, std::size_t limit);

// The failure text for a path that names something other than a regular file or a folder.
inline constexpr std::string_view NOT_REGULAR_FILE = "not a regular file";

// Opens `name` below the folder `dirfd` (AT_FDCWD for the current one) with `flags` plus
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC, so a FIFO or device cannot hold the caller, and keeps it only
// when it is a regular file. A folder fails with the OS text of EISDIR, any other kind with
// NOT_REGULAR_FILE. O_TRUNC is not applied here (it would act before the type is known): callers
// truncate with ftruncate once they hold the file. Failure: the OS error text or NOT_REGULAR_FILE.
Result<UniqueFd> open_regular_at(int dirfd, const char* name, int flags, mode_t mode = 0);

// A regular file opened for reading and its size at that moment.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens for reading a path that a folder listing has just shown as a regular file, without the
// first look open_regular_at takes (a search opens thousands): something else put in its place
// meanwhile is still refused, though only once opened, never blocking.
Result<OpenedFile> open_seen_regular(const char* path);

// Reads from the descriptor to its end. Failure: the OS error text.
Result<std::string> read_to_end(int fd);
// The same as UTF-8 text. Failure: the OS error text or NOT_UTF8.
Result<std::string> read_text_to_end(int fd);

// What tells one version of a file from another without reading it: device, inode, size and the
// modification and change times in nanoseconds, links followed. Any write or replacement changes
// at least one of them.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Failure: the OS error text.
Result<FileStamp> file_stamp(const std::filesystem::path& p);

// Modes of what holds the user's own data (chats, settings with keys in them): the user alone may
// read it.
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_FOLDER_MODE = 0700;

// Replaces the file's contents atomically: a temporary file in the same folder is written, flushed
// and renamed over the target; through a symbolic link the link's target is replaced. An existing
// file keeps its permissions; a new one gets `new_file_mode` (0666 less the umask when none), from
// its creation on. Failure: the OS error text; the old file is then untouched.
Result<void> atomic_write_file(const std::filesystem::path& p, std::string_view bytes,
                               std::optional<mode_t> new_file_mode = std::nullopt);

// Puts a new file at `p` atomically and never in place of anything: a temporary file in the same
// folder is written and flushed, then takes the name only when nothing is there (a rename that
// does not replace, or a hard link where the file system has no such rename). False, with nothing
// changed, when the name is taken, by a dangling link too. Links at `p` are not followed. The file
// has `mode` from its creation on (0666 less the umask when none). Failure: the OS error text; no
// temporary file is left.
Result<bool> create_file_atomic(const std::filesystem::path& p, std::string_view bytes,
                                std::optional<mode_t> mode = std::nullopt);

// Puts a new file holding `bytes` in place of the entry `name` below the folder `dirfd`: a
// temporary file in that folder is written with `mode` (0666 less the umask when none), flushed
// and renamed over the name. Whatever the name held (a link, one name of a file with several) is
// only unlinked, never written through. Failure: the OS error text; the old entry is then untouched.
Result<void> replace_file_at(int dirfd, const std::string& name, std::string_view bytes,
                             std::optional<mode_t> mode);

// Makes `bytes` the whole contents of the opened file (truncated first, its permissions kept), then
// closes it. Failure: the OS error text of the failing step.
Result<void> replace_contents(UniqueFd fd, std::string_view bytes);

// Writes `bytes` as the whole file in place (created 0666 less the umask, else truncated with its
// permissions kept). Only a regular file is written (see open_regular_at). Failure: the OS error
// text of the failing step, or NOT_REGULAR_FILE.
Result<void> write_file_in_place(const std::filesystem::path& p, std::string_view bytes);

// Makes `bytes` the whole contents of the regular file open as `fd`, found as `name` below the
// folder `dirfd`. A file with one name is rewritten in place (replace_contents); a file with more
// names (hard links) is replaced by a new one with its mode (replace_file_at), so the other names
// keep their content. Failure: the OS error text of the failing step.
Result<void> write_whole_file(UniqueFd fd, int dirfd, const std::string& name, std::string_view bytes);

// Writes `bytes` as the whole file `p` without following a link at its last component: the name is
// first created exclusively (0666 less the umask); a name that exists is opened only as a regular
// file, never through a link (ELOOP's text), and written by write_whole_file. Failure: the OS error
// text of the failing step, or NOT_REGULAR_FILE.
Result<void> write_file_no_follow(const std::filesystem::path& p, std::string_view bytes);

// Creates every missing folder leading to and including `dir` (0777 less the umask; `dir` itself,
// when made here, `mode` less the umask), component by component as written, so ".." is applied by
// the kernel like a later open. An existing folder is no failure and keeps its mode. Failure: the
// OS error text of the system call that refused, for example "File exists (os error 17)" when
// `dir` itself is a file.
Result<void> create_directories(const std::filesystem::path& dir, mode_t mode = 0777);

// Home directory: HOME when set and not empty, else the account's home directory; empty if none.
std::string home_dir();

// The current directory, or empty when it cannot be determined.
std::filesystem::path current_dir();

}  // namespace qh::core
