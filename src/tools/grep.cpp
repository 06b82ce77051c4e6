// The two search tools: grep_search over the text files of a walk, find_files over its names.
#include <fcntl.h>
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

#include "core/fd.h"
#include "core/fs.h"
#include "core/text.h"
#include "tools/byte_scan.h"
#include "tools/conventions.h"
#include "tools/tools.h"
#include "tools/walk.h"

namespace qh::tools {

namespace {

using nlohmann::json;

constexpr std::uint64_t DEFAULT_GREP_MAX_RESULTS = 50;
constexpr std::uint64_t DEFAULT_FIND_MAX_RESULTS = 100;

// Text of a name or path: bytes that are not UTF-8 become U+FFFD. Most are ASCII and pass as is.
std::string as_text(std::string_view bytes) {
  if (ascii_only(bytes)) return std::string(bytes);
  return core::lossy_utf8(bytes);
}

// What one worker keeps between files: the read buffer and the path being read.
class WorkerState {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return cap_; }
  void allocate() {
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
  std::string path;

  // Files are read through a buffer of this size; a longer line is searched in pieces.
  static constexpr std::size_t BUFFER_BYTES = 256 * 1024;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = BUFFER_BYTES;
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

// Reads into the buffer until it is full or the file ends. `read_before` bytes of the file came
// before the buffer. The end counts as reached once the size the file had when opened is read,
// which spares each small file a read that returns nothing; a size of 0, as files of /proc show,
// proves nothing. Returns the bytes held, or nothing when reading fails.
std::optional<std::size_t> fill(int fd, WorkerState& w, std::size_t held, std::uint64_t read_before,
                                std::uint64_t size_at_open, bool& eof) {
  while (held < w.capacity()) {
    if (size_at_open > 0 && read_before + held == size_at_open) {
      eof = true;
      break;
    }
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

// A cut between two ASCII bytes that are neither case-ignorable (' . : ^ `) nor a "\r" that a
// line feed may follow: lower-casing the text on either side alone then gives what lower-casing
// it whole gives (only a final sigma looks at its neighbours, and never past such bytes).
bool clean_cut(std::string_view text, std::size_t at) {
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && std::strchr("'.:^`", c) == nullptr;
  };
  return at > 0 && at < text.size() && plain(text[at - 1]) && plain(text[at]) && text[at - 1] != '\r';
}

// How far to look back for a clean cut before settling for a character boundary (only a run of
// that many bytes without two plain ASCII bytes in a row, such as a line of Greek, gets there).
constexpr std::size_t CLEAN_CUT_REACH = 4096;

// Where the piece of a long line held in `text` (which holds no line feed) ends: a clean cut
// near the end, else the last character boundary.
std::size_t long_line_piece_end(std::string_view text) {
  for (std::size_t at = text.size() - 1; at > 0 && text.size() - at <= CLEAN_CUT_REACH; --at)
    if (clean_cut(text, at)) return at;
  std::size_t end = text.size() - utf8_unfinished_tail(text);
  if (end > 0 && text[end - 1] == '\r') --end;
  return end;
}

// Whether a line too long for the buffer holds the pattern, judged piece by piece. Each piece is
// searched together with the end of the one before, long enough for any match across the seam.
class LongLineMatcher {
 public:
  explicit LongLineMatcher(const GrepJob& job) : job_(job) {}

  void feed(std::string_view piece) {
    if (matched_) return;
    window_.append(piece);
    matched_ = contains(window_);
    // A lower-cased character is at most three times shorter than its upper case (KELVIN SIGN
    // becomes "k"), so this many bytes hold the start of any match that runs into the next piece.
    const std::size_t carry = 4 * job_.pattern.size() + 8;
    if (window_.size() <= carry) return;
    std::size_t from = window_.size() - carry;
    std::size_t at = from;
    while (at > 0 && from - at < CLEAN_CUT_REACH && !clean_cut(window_, at)) --at;
    if (!clean_cut(window_, at)) {
      at = from;
      while (at < window_.size() && (static_cast<unsigned char>(window_[at]) & 0xC0) == 0x80) ++at;
    }
    window_.erase(0, at);
  }
  bool matched() const { return matched_; }

 private:
  bool contains(std::string_view text) const {
    if (job_.pattern.empty()) return true;
    if (job_.pattern_ascii && !(job_.pattern_folds_specials && scan_utf8(text).has_ascii_folding))
      return job_.finder.find(text) != std::string_view::npos;
    return core::to_lower(text).find(job_.pattern) != std::string::npos;
  }

  const GrepJob& job_;
  std::string window_;
  bool matched_ = false;
};

// The whole line at [offset, offset + length) of the file, read back once it has matched.
std::optional<std::string> read_line_at(int fd, std::uint64_t offset, std::uint64_t length) {
  std::string line(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < line.size()) {
    ssize_t n = ::pread(fd, line.data() + got, line.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return line;
}

// One file: read through the worker's buffer in pieces of whole lines, each piece checked as
// UTF-8 before it is searched; a line longer than the buffer is checked and searched in pieces of
// its own. The file's matches only stand, and only count towards the limit, once the whole file
// has proven to be UTF-8 text, as if it had been read whole first.
void grep_files_job(GrepJob& job, std::size_t index, WorkerState& w, std::vector<json>& out) {
  if (job.matches_found.load(std::memory_order_relaxed) >= job.max_results) return;
  job.files.path(index, w.path);
  // Non-blocking: the walk saw a regular file, but a FIFO put in its place must not hold us.
  auto opened = core::open_seen_regular(w.path.c_str());
  if (!opened) return;
  const int fd = opened->fd.get();
  w.allocate();

  FileMatches found{job, w.path, out, out.size(), {}};
  std::size_t held = 0;
  std::uint64_t offset = 0;  // of the buffer's first byte in the file
  std::uint64_t lines_before = 0;
  bool first = true, eof = false, text_ok = true, searching = true;
  // The line longer than the buffer being read, while there is one.
  std::optional<LongLineMatcher> long_line;
  std::uint64_t long_start = 0;
  while (!eof) {
    auto filled = fill(fd, w, held, offset, opened->size, eof);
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
    std::string_view buffer(w.data(), held);
    std::size_t used = 0;  // bytes of the buffer dealt with in this round

    if (!long_line && !eof && held == w.capacity() && !std::memchr(w.data(), '\n', held)) {
      // One line fills the buffer: from here on it is taken in pieces.
      long_line.emplace(job);
      long_start = offset;
      if (searching && !found.room()) searching = false;
    }
    if (long_line) {
      const void* lf = std::memchr(w.data(), '\n', held);
      const bool ends = lf || eof;
      std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - w.data())
                           : ends ? held : long_line_piece_end(buffer);
      std::string_view piece = buffer.substr(0, end);
      if (!scan_utf8(piece).valid || (!lf && eof && utf8_unfinished_tail(piece) > 0)) {
        text_ok = false;
        break;
      }
      if (lf && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (searching) long_line->feed(piece);
      used = lf ? end + 1 : end;
      if (ends) {
        const std::uint64_t line_no = lines_before + 1;
        const std::uint64_t length = offset + piece.size() - long_start;
        if (searching && long_line->matched()) {
          auto line = read_line_at(fd, long_start, length);
          if (!line) {
            text_ok = false;
            break;
          }
          found.add(line_no, *line);
        }
        long_line.reset();
        if (lf) lines_before = line_no;
      }
    }
    if (!long_line && used < held) {
      std::size_t piece_len = held - used;
      if (!eof) {
        const void* lf = ::memrchr(w.data() + used, '\n', held - used);
        // A partial line is kept for the next round, unless nothing else is in the buffer.
        piece_len = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - w.data()) + 1 - used : 0;
      }
      std::string_view text = buffer.substr(used, piece_len);
      Utf8Scan scan = scan_utf8(text);
      if (!scan.valid) {
        text_ok = false;
        break;
      }
      if (searching && !text.empty()) {
        bool whole_buffer = job.pattern_ascii && !job.pattern.empty() &&
                            !(scan.has_ascii_folding && job.pattern_folds_specials);
        searching = whole_buffer ? search_buffer(job, text, lines_before, found)
                                 : search_lines(job, text, lines_before, found);
        if (!eof && searching) lines_before += count_byte(text, '\n');
      }
      used += piece_len;
    }
    if (!searching && found.found() == 0) break;  // nothing to confirm
    std::memmove(w.data(), w.data() + used, held - used);
    held -= used;
    offset += used;
  }
  opened->fd.reset();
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

ToolResultValue grep_search(const json& args) {
  auto pattern = text_arg(args, "pattern");
  if (!pattern) return missing_arg("pattern");
  const std::string root_arg = text_arg(args, "path").value_or(".");
  if (auto refused = refuse_nul_path(root_arg)) return *refused;
  auto root = resolve_path(root_arg);
  auto include = text_arg(args, "include");
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(DEFAULT_GREP_MAX_RESULTS);

  std::string lowered = core::to_lower(*pattern);
  json::array_t matches;
  // A line never holds a line feed, so such a pattern matches nothing.
  if (max_results > 0 && lowered.find('\n') == std::string::npos) {
    std::optional<std::string_view> suffix;
    if (include) suffix = strip_leading_stars(*include);
    PathList files = walk_tree(root, WalkKind::Search, suffix);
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
  const std::string root_arg = text_arg(args, "path").value_or(".");
  if (auto refused = refuse_nul_path(root_arg)) return *refused;
  auto root = resolve_path(root_arg);
  const std::uint64_t max_results = count_arg(args, "max_results").value_or(DEFAULT_FIND_MAX_RESULTS);

  json::array_t kept;
  if (max_results > 0) {
    PathList files = walk_tree(root, WalkKind::All, std::nullopt);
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
