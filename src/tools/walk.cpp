// The directory walk of the search tools and their binary-file test.
#include "tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "tools/byte_scan.h"

namespace qh::tools {

namespace {

bool has_binary_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  std::string_view ext = name.substr(dot + 1);
  const std::string lower = ascii_only(ext) ? core::ascii_lower(ext) : core::to_lower(core::lossy_utf8(ext));
  return std::find(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end(), lower) !=
         BINARY_EXTENSIONS.end();
}

// One sequential, depth-first walk in directory order. Entry types come from the directory itself;
// only links and entries of unknown type are stat'ed. Each folder's entries are read in full and
// its descriptor closed before descending, so depth costs no descriptors.
class Walker {
 public:
  Walker(WalkKind kind, std::optional<std::string_view> include_suffix, PathList& out)
      : kind_(kind), include_suffix_(include_suffix), out_(out) {}

  void run(const std::string& root) {
    cur_ = root;
    walk(0);
  }

 private:
  bool skipped(std::string_view name) const {
    if (name.empty() || name[0] == '.') return true;
    if (kind_ == WalkKind::Search)
      return std::find(SEARCH_SKIP_DIRS.begin(), SEARCH_SKIP_DIRS.end(), name) !=
             SEARCH_SKIP_DIRS.end();
    return std::find(FIND_SKIP_DIRS.begin(), FIND_SKIP_DIRS.end(), name) != FIND_SKIP_DIRS.end();
  }

  bool wanted_for_search(std::string_view name) const {
    if (include_suffix_) {
      bool ends = ascii_only(name) ? name.ends_with(*include_suffix_)
                                   : std::string_view(core::lossy_utf8(name)).ends_with(*include_suffix_);
      if (!ends) return false;
    }
    return !has_binary_extension(name);
  }

  // Reads all entries of the open folder into the buffer for this depth; returns the bytes used.
  std::size_t read_entries(int fd, std::vector<char>& buf) {
    std::size_t used = 0;
    for (;;) {
      if (buf.size() - used < 16384) buf.resize(std::max<std::size_t>(buf.size() * 2, 32768));
      ssize_t n = ::getdents64(fd, buf.data() + used, buf.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // an unreadable rest is skipped
      used += static_cast<std::size_t>(n);
    }
    return used;
  }

  void walk(std::size_t depth) {
    const std::size_t base_len = cur_.size();
    int fd = ::open(cur_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    // A folder that is already being walked further up (a link to an ancestor) is skipped. So is
    // one walked MAX_WALKS_PER_FOLDER times already: links to folders elsewhere are walked again,
    // but two links per level to the next level cannot make the walk grow as 2^depth.
    FolderVisits& visits = folders_[FolderId{st.st_dev, st.st_ino}];
    if (visits.on_path || visits.walks >= MAX_WALKS_PER_FOLDER) {
      ::close(fd);
      return;
    }
    ++visits.walks;
    visits.on_path = true;
    if (buffers_.size() <= depth) buffers_.emplace_back();
    std::vector<char>& buf = buffers_[depth];  // deque: stays valid while deeper levels are added
    const std::size_t used = read_entries(fd, buf);
    ::close(fd);

    if (cur_.empty() || cur_.back() != '/') cur_.push_back('/');
    const std::size_t base = cur_.size();
    std::optional<std::uint32_t> folder;  // registered with the first entry kept
    for (std::size_t off = 0; off < used;) {
      const char* rec = buf.data() + off;
      unsigned short reclen;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      off += reclen;
      unsigned char type = static_cast<unsigned char>(rec[offsetof(struct dirent64, d_type)]);
      std::string_view name(rec + offsetof(struct dirent64, d_name));
      if (skipped(name)) continue;

      cur_.resize(base);
      cur_.append(name);

      if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat target;
        if (::stat(cur_.c_str(), &target) != 0)
          type = DT_UNKNOWN;  // a broken link: not a folder, not a regular file
        else if (S_ISDIR(target.st_mode))
          type = DT_DIR;
        else if (S_ISREG(target.st_mode))
          type = DT_REG;
        else
          type = DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        walk(depth + 1);
        continue;
      }
      if (kind_ == WalkKind::All || (type == DT_REG && wanted_for_search(name))) {
        if (!folder) folder = out_.add_folder(std::string_view(cur_).substr(0, base));
        out_.add(*folder, name);
      }
    }
    cur_.resize(base_len);
    visits.on_path = false;
  }

  WalkKind kind_;
  std::optional<std::string_view> include_suffix_;
  PathList& out_;
  std::string cur_;
  struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
  };
  struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(id.dev));
    }
  };
  struct FolderVisits {
    std::uint8_t walks = 0;  // walks started in this call
    bool on_path = false;    // being walked: an ancestor of the folder being read
  };
  static_assert(MAX_WALKS_PER_FOLDER <= UINT8_MAX, "FolderVisits::walks counts up to the bound");
  // Node-based: a reference to an element stays valid while deeper folders are added.
  std::unordered_map<FolderId, FolderVisits, FolderIdHash> folders_;
  std::deque<std::vector<char>> buffers_;
};

}  // namespace

std::string_view strip_leading_stars(std::string_view s) {
  std::size_t k = s.find_first_not_of('*');
  return k == std::string_view::npos ? std::string_view() : s.substr(k);
}

bool sniffs_binary(std::string_view head) {
  return std::memchr(head.data(), 0, std::min(head.size(), BINARY_SNIFF_BYTES)) != nullptr;
}

PathList walk_tree(const std::filesystem::path& directory, WalkKind kind,
                   std::optional<std::string_view> include_suffix) {
  PathList out;
  Walker(kind, include_suffix, out).run(directory.native());
  return out;
}

}  // namespace qh::tools
