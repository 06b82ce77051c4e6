#include "tools/grep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_reduce.h>

#include "core/fs.h"
#include "core/text.h"
#include "tools/byte_scan.h"
#include "tools/conventions.h"
#include "tools/tools.h"

namespace qh::tools {

namespace {

using nlohmann::json;

constexpr std::uint64_t DEFAULT_GREP_MAX_RESULTS = 50;
constexpr std::uint64_t DEFAULT_FIND_MAX_RESULTS = 100;

// The walk's output. Names are packed into fixed-size blocks and each folder's path is kept once,
// so a tree of many files costs a few allocations and no copying as the list grows.
class PathList {
 public:
  // Registers a folder; `prefix` is its path with the separator appended. Returns its number.
  std::uint32_t add_folder(std::string_view prefix) {
    prefixes_.emplace_back(prefix);
    return static_cast<std::uint32_t>(prefixes_.size() - 1);
  }
  void add(std::uint32_t folder, std::string_view name) {
    if (size_ % ENTRIES_PER_BLOCK == 0) entries_.emplace_back().reserve(ENTRIES_PER_BLOCK);
    entries_.back().push_back(Entry{store(name), static_cast<std::uint32_t>(name.size()), folder});
    ++size_;
  }

  std::size_t size() const { return size_; }
  std::string_view name(std::size_t i) const {
    const Entry& e = entry(i);
    return std::string_view(e.name, e.name_len);
  }
  // The full path of entry i, written into `out`.
  void path(std::size_t i, std::string& out) const {
    const Entry& e = entry(i);
    out.assign(prefixes_[e.folder]);
    out.append(e.name, e.name_len);
  }
  std::string path(std::size_t i) const {
    std::string out;
    path(i, out);
    return out;
  }

 private:
  static constexpr std::size_t ENTRIES_PER_BLOCK = 4096;
  static constexpr std::size_t NAME_BLOCK_BYTES = 64 * 1024;
  struct Entry {
    const char* name;
    std::uint32_t name_len;
    std::uint32_t folder;
  };

  const Entry& entry(std::size_t i) const {
    return entries_[i / ENTRIES_PER_BLOCK][i % ENTRIES_PER_BLOCK];
  }
  const char* store(std::string_view name) {
    if (name_blocks_.empty() || block_left_ < name.size()) {
      block_size_ = std::max(NAME_BLOCK_BYTES, name.size());
      name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_left_ = block_size_;
    }
    char* at = name_blocks_.back().get() + (block_size_ - block_left_);
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    block_left_ -= name.size();
    return at;
  }

  std::deque<std::string> prefixes_;
  std::vector<std::vector<Entry>> entries_;
  std::vector<std::unique_ptr<char[]>> name_blocks_;
  std::size_t block_size_ = 0;
  std::size_t block_left_ = 0;
  std::size_t size_ = 0;
};

// Text of a name or path: bytes that are not UTF-8 become U+FFFD. Most are ASCII and pass as is.
std::string as_text(std::string_view bytes) {
  if (find_non_ascii(bytes) == bytes.size()) return std::string(bytes);
  return core::lossy_utf8(bytes);
}

bool ascii_only(std::string_view s) { return find_non_ascii(s) == s.size(); }

bool has_binary_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  std::string_view ext = name.substr(dot + 1);
  std::string lower;
  if (ascii_only(ext)) {
    lower.assign(ext);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    lower = core::to_lower(core::lossy_utf8(ext));
  }
  return std::find(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end(), lower) !=
         BINARY_EXTENSIONS.end();
}

bool sniffs_binary(std::string_view head) {
  return std::memchr(head.data(), 0, std::min(head.size(), BINARY_SNIFF_BYTES)) != nullptr;
}

enum class WalkKind { Search, All };

// One sequential, depth-first walk in directory order. Entry types come from the directory itself;
// only links and entries of unknown type are stat'ed. Each folder's entries are read in full and
// its descriptor closed before descending, so depth costs no descriptors.
class Walker {
 public:
  Walker(WalkKind kind, std::optional<std::string_view> include_suffix, bool sniff, PathList& out)
      : kind_(kind), include_suffix_(include_suffix), sniff_(sniff), out_(out) {}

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
    if (has_binary_extension(name)) return false;
    return !sniff_ || !is_binary_file(cur_);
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
    for (const auto& [dev, ino] : descent_) {
      if (dev == st.st_dev && ino == st.st_ino) {
        ::close(fd);
        return;
      }
    }
    if (buffers_.size() <= depth) buffers_.emplace_back();
    std::vector<char>& buf = buffers_[depth];  // deque: stays valid while deeper levels are added
    const std::size_t used = read_entries(fd, buf);
    ::close(fd);

    descent_.emplace_back(st.st_dev, st.st_ino);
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
    descent_.pop_back();
  }

  WalkKind kind_;
  std::optional<std::string_view> include_suffix_;
  bool sniff_;
  PathList& out_;
  std::string cur_;
  std::vector<std::pair<dev_t, ino_t>> descent_;
  std::deque<std::vector<char>> buffers_;
};

std::string_view strip_leading_stars(std::string_view s) {
  std::size_t k = s.find_first_not_of('*');
  return k == std::string_view::npos ? std::string_view() : s.substr(k);
}

PathList walk_tree(const std::filesystem::path& directory, WalkKind kind,
                   std::optional<std::string_view> include_suffix, bool sniff) {
  PathList out;
  Walker(kind, include_suffix, sniff, out).run(directory.native());
  return out;
}

std::vector<std::filesystem::path> to_paths(const PathList& list) {
  std::vector<std::filesystem::path> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.path(i));
  return out;
}

// What one worker keeps between files: the read buffer and the path being read.
class WorkerState {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return cap_; }
  // Makes room for at least `need` bytes, keeping the first `keep`.
  void reserve(std::size_t need, std::size_t keep) {
    if (need <= cap_) return;
    std::size_t cap = std::max({need, cap_ * 2, INITIAL_BYTES});
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::string path;

  // Files are read in pieces of this size; a line longer than that grows the buffer.
  static constexpr std::size_t INITIAL_BYTES = 256 * 1024;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
};

// What every worker of one grep_search call shares: read-only settings and the one counter.
struct GrepJob {
  GrepJob(const PathList& f, std::string lowered, std::uint64_t max)
      : files(f),
        pattern(std::move(lowered)),
        pattern_ascii(ascii_only(pattern)),
        pattern_folds_specials(pattern.find_first_of("ik") != std::string::npos),
        finder(pattern_ascii ? pattern : std::string()),
        max_results(max) {}

  const PathList& files;
  std::string pattern;  // lower-cased
  bool pattern_ascii;
  bool pattern_folds_specials;  // holds "i" or "k", which U+0130 and U+212A lower-case into
  AsciiFoldFinder finder;
  std::uint64_t max_results;
  // Counts the matches of files read to their end; a file's own matches count as they are found.
  std::atomic<std::uint64_t> matches_found{0};
  tbb::enumerable_thread_specific<WorkerState> workers;
};

// The matches of the file being searched, added to the worker's list as they are found.
struct FileMatches {
  GrepJob& job;
  const std::string& path;
  std::vector<json>& out;
  std::size_t first;  // where this file's matches begin in `out`
  std::string file_text;

  std::uint64_t found() const { return out.size() - first; }
  // False once the call's limit is reached: the file stops there.
  bool room() const {
    return job.matches_found.load(std::memory_order_relaxed) + found() < job.max_results;
  }
  void add(std::uint64_t line, std::string_view text) {
    if (file_text.empty()) file_text = as_text(path);
    // Built in key order at the end of the map: no lookups, no placeholder values.
    json m(json::value_t::object);
    auto& fields = m.get_ref<json::object_t&>();
    fields.emplace_hint(fields.end(), "content", core::trim(text));
    fields.emplace_hint(fields.end(), "file", file_text);
    fields.emplace_hint(fields.end(), "line", line);
    out.push_back(std::move(m));
  }
};

// Line by line with full lower-casing of every line that is not plain ASCII. `text` is whole
// lines; `line_no` is the number of the line before it. Returns false when the limit stopped it.
bool search_lines(const GrepJob& job, std::string_view text, std::uint64_t line_no,
                  FileMatches& found) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_no;
    start = next;
    if (!found.room()) return false;
    bool hit;
    if (job.pattern.empty())
      hit = true;
    else if (!ascii_only(line))
      hit = core::to_lower(line).find(job.pattern) != std::string::npos;
    else
      hit = job.pattern_ascii && job.finder.find(line) != std::string_view::npos;
    if (hit) found.add(line_no, line);
  }
  return true;
}

// An ASCII pattern over whole lines at once: only lines holding a match are cut out and numbered,
// and numbering counts line feeds in bulk. Same contract as search_lines.
bool search_buffer(const GrepJob& job, std::string_view text, std::uint64_t line_no,
                   FileMatches& found) {
  const std::size_t m = job.finder.size();
  const char* base = text.data();
  std::size_t line_start = 0;  // a line start at or before the next match
  std::size_t from = 0;
  std::size_t counted = 0;  // line feeds before this offset are counted in line_no
  ++line_no;
  for (;;) {
    std::size_t at = job.finder.find(text, from);
    if (at == std::string_view::npos) return true;
    if (at > line_start) {
      if (const void* lf = ::memrchr(base + line_start, '\n', at - line_start))
        line_start = static_cast<std::size_t>(static_cast<const char*>(lf) - base) + 1;
    }
    const void* lf_after = std::memchr(base + at, '\n', text.size() - at);
    std::size_t end =
        lf_after ? static_cast<std::size_t>(static_cast<const char*>(lf_after) - base) : text.size();
    std::size_t content_end = end;
    if (lf_after && end > line_start && text[end - 1] == '\r') --content_end;
    if (at + m > content_end) {
      // The match runs into the line's ending ("\r" in the pattern); look further on.
      from = at + 1;
      continue;
    }
    line_no += count_byte(text.substr(counted, line_start - counted), '\n');
    counted = line_start;
    if (!found.room()) return false;
    found.add(line_no, text.substr(line_start, content_end - line_start));
    if (!lf_after) return true;
    line_start = from = end + 1;
  }
}

// Reads into the buffer until it is full or the file ends. Returns the bytes held, or nothing
// when reading fails.
std::optional<std::size_t> fill(int fd, WorkerState& w, std::size_t held, bool& eof) {
  while (held < w.capacity()) {
    ssize_t n = ::read(fd, w.data() + held, w.capacity() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    held += static_cast<std::size_t>(n);
  }
  return held;
}

// One file: read in pieces of whole lines, each piece checked as UTF-8 before it is searched.
// The file's matches only stand, and only count towards the limit, once the whole file has proven
// to be UTF-8 text, as if it had been read whole first.
void grep_files_job(GrepJob& job, std::size_t index, WorkerState& w, std::vector<json>& out) {
  if (job.matches_found.load(std::memory_order_relaxed) >= job.max_results) return;
  job.files.path(index, w.path);
  int fd = ::open(w.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  w.reserve(WorkerState::INITIAL_BYTES, 0);

  FileMatches found{job, w.path, out, out.size(), {}};
  std::size_t held = 0;
  std::uint64_t lines_before = 0;
  bool first = true, eof = false, text_ok = true, searching = true;
  while (!eof) {
    auto filled = fill(fd, w, held, eof);
    if (!filled) {
      text_ok = false;
      break;
    }
    held = *filled;
    // The binary sniff of the walk, made on the bytes just read rather than by a second open.
    if (first && sniffs_binary(std::string_view(w.data(), held))) {
      text_ok = false;
      break;
    }
    first = false;
    std::size_t piece = held;
    if (!eof) {
      const void* lf = ::memrchr(w.data(), '\n', held);
      if (!lf) {  // one line fills the buffer
        w.reserve(held + 1, held);
        continue;
      }
      piece = static_cast<std::size_t>(static_cast<const char*>(lf) - w.data()) + 1;
    }
    std::string_view text(w.data(), piece);
    Utf8Scan scan = scan_utf8(text);
    if (!scan.valid) {
      text_ok = false;
      break;
    }
    if (searching) {
      bool whole_buffer = job.pattern_ascii && !job.pattern.empty() &&
                          !(scan.has_ascii_folding && job.pattern_folds_specials);
      searching = whole_buffer ? search_buffer(job, text, lines_before, found)
                               : search_lines(job, text, lines_before, found);
      if (!eof && searching) lines_before += count_byte(text, '\n');
    }
    if (!searching && found.found() == 0) break;  // nothing to confirm
    std::memmove(w.data(), w.data() + piece, held - piece);
    held -= piece;
  }
  ::close(fd);
  if (!text_ok) {
    out.resize(found.first);
    return;
  }
  job.matches_found.fetch_add(found.found(), std::memory_order_relaxed);
}

// The results of contiguous pieces of the list in list order. Joining moves whole pieces, so no
// result is copied more than once, when they are finally laid out in one array.
class OrderedParts {
 public:
  std::vector<json>& current() {
    if (parts_.empty()) parts_.emplace_back();
    return parts_.back();
  }
  // `rhs` holds the pieces after ours.
  void join(OrderedParts& rhs) {
    for (auto& part : rhs.parts_)
      if (!part.empty()) parts_.push_back(std::move(part));
  }
  // The first `limit` results.
  json::array_t take(std::uint64_t limit) {
    std::size_t total = 0;
    for (const auto& part : parts_) total += part.size();
    json::array_t out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, limit)));
    for (auto& part : parts_) {
      for (auto& item : part) {
        if (out.size() >= limit) return out;
        out.push_back(std::move(item));
      }
      std::vector<json>().swap(part);
    }
    return out;
  }

 private:
  std::vector<std::vector<json>> parts_;
};

struct GrepBody {
  GrepJob& job;
  OrderedParts matches;

  explicit GrepBody(GrepJob& j) : job(j) {}
  GrepBody(GrepBody& other, tbb::split) : job(other.job) {}
  void operator()(const tbb::blocked_range<std::size_t>& range) {
    WorkerState& w = job.workers.local();
    std::vector<json>& out = matches.current();
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (job.matches_found.load(std::memory_order_relaxed) >= job.max_results) return;
      grep_files_job(job, i, w, out);
    }
  }
  void join(GrepBody& rhs) { matches.join(rhs.matches); }
};

struct FindJob {
  const PathList& files;
  std::string_view search;
  std::atomic<std::uint64_t> files_remaining;
};

bool name_contains(std::string_view name, std::string_view search) {
  if (ascii_only(name)) return name.find(search) != std::string_view::npos;
  return core::lossy_utf8(name).find(search) != std::string::npos;
}

void find_files_job(FindJob& job, std::size_t index, std::vector<json>& out) {
  if (!name_contains(job.files.name(index), job.search)) return;
  std::uint64_t left = job.files_remaining.load(std::memory_order_relaxed);
  while (left > 0) {
    if (job.files_remaining.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      out.emplace_back(as_text(job.files.path(index)));
      return;
    }
  }
}

struct FindBody {
  FindJob& job;
  OrderedParts files;

  explicit FindBody(FindJob& j) : job(j) {}
  FindBody(FindBody& other, tbb::split) : job(other.job) {}
  void operator()(const tbb::blocked_range<std::size_t>& range) {
    std::vector<json>& out = files.current();
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (job.files_remaining.load(std::memory_order_relaxed) == 0) return;
      find_files_job(job, i, out);
    }
  }
  void join(FindBody& rhs) { files.join(rhs.files); }
};

}  // namespace

std::vector<std::filesystem::path> collect_search_files(const std::filesystem::path& directory,
                                                        const std::optional<std::string>& include) {
  std::optional<std::string_view> suffix;
  if (include) suffix = strip_leading_stars(*include);
  return to_paths(walk_tree(directory, WalkKind::Search, suffix, true));
}

std::vector<std::filesystem::path> collect_all_files(const std::filesystem::path& directory) {
  return to_paths(walk_tree(directory, WalkKind::All, std::nullopt, false));
}

bool is_binary_file(const std::filesystem::path& path) {
  const std::string& p = path.native();
  std::size_t slash = p.rfind('/');
  std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (has_binary_extension(name)) return true;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char head[8192];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  return sniffs_binary(std::string_view(head, static_cast<std::size_t>(n)));
}

ToolResultValue grep_search(const json& args) {
  auto pattern = text_arg(args, "pattern");
  if (!pattern) return missing_arg("pattern");
  auto root = resolve_path(text_arg(args, "path").value_or("."));
  auto include = text_arg(args, "include");
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(DEFAULT_GREP_MAX_RESULTS);

  std::string lowered = core::to_lower(*pattern);
  json::array_t matches;
  // A line never holds a line feed, so such a pattern matches nothing.
  if (max_results > 0 && lowered.find('\n') == std::string::npos) {
    std::optional<std::string_view> suffix;
    if (include) suffix = strip_leading_stars(*include);
    PathList files = walk_tree(root, WalkKind::Search, suffix, false);
    GrepJob job(files, std::move(lowered), max_results);
    GrepBody body(job);
    if (files.size() > 0)
      tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, files.size()), body);
    matches = body.matches.take(max_results);
  }

  json out = json::object();
  out["pattern"] = *pattern;
  out["path"] = core::path_text(root);
  const std::uint64_t total = matches.size();
  out["matches"] = std::move(matches);
  out["total_matches"] = total;
  return out;
}

ToolResultValue find_files(const json& args) {
  auto pattern = text_arg(args, "pattern");
  if (!pattern) return missing_arg("pattern");
  auto root = resolve_path(text_arg(args, "path").value_or("."));
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(DEFAULT_FIND_MAX_RESULTS);

  json::array_t kept;
  if (max_results > 0) {
    PathList files = walk_tree(root, WalkKind::All, std::nullopt, false);
    FindJob job{files, strip_leading_stars(*pattern), max_results};
    FindBody body(job);
    if (files.size() > 0)
      tbb::parallel_reduce(tbb::blocked_range<std::size_t>(0, files.size()), body);
    kept = body.files.take(max_results);
  }

  json out = json::object();
  out["pattern"] = *pattern;
  const std::uint64_t total = kept.size();
  out["files"] = std::move(kept);
  out["total"] = total;
  return out;
}

}  // namespace qh::tools
