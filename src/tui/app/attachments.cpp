#include "tui/app/attachments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/fs.h"
#include "core/text.h"
#include "tui/commands/config_command.h"

namespace qh::tui {
namespace {

struct LineRange {
  std::uint64_t first;
  std::uint64_t last;
};

// An unsigned decimal that fits in 64 bits, with at most one leading "+".
std::optional<std::uint64_t> parse_line_number(std::string_view s) {
  auto value = parse_u64(s);
  if (!value) return std::nullopt;
  return *value;
}

std::optional<LineRange> parse_range(std::string_view text) {
  std::optional<std::uint64_t> first, last;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    first = parse_line_number(text.substr(0, dash));
    last = parse_line_number(text.substr(dash + 1));
  } else {
    first = last = parse_line_number(text);
  }
  if (!first || !last || *first < 1 || *first > *last) return std::nullopt;
  return LineRange{*first, *last};
}

// Collects the lines of a range from a stream of chunks. Lines end at "\n", a "\r" right before it
// is dropped, and a final "\n" starts no further line.
class RangeLines {
 public:
  explicit RangeLines(LineRange range) : range_(range) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty() && line_ <= range_.last) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (line_ >= range_.first) current_.append(part);
      pending_ = pending_ || !part.empty();
      if (nl == std::string_view::npos) return;
      if (!current_.empty() && current_.back() == '\r') current_.pop_back();
      take_line();
      chunk.remove_prefix(nl + 1);
    }
  }

  // The body: each line as its number right-aligned in four columns, a blank and the line.
  std::string finish() {
    if (pending_ && line_ <= range_.last) take_line();
    return std::move(body_);
  }

 private:
  void take_line() {
    if (line_ >= range_.first) {
      if (line_ > range_.first) body_ += '\n';
      const std::string number = std::to_string(line_);
      if (number.size() < 4) body_.append(4 - number.size(), ' ');
      body_ += number;
      body_ += ' ';
      body_ += current_;
    }
    current_.clear();
    pending_ = false;
    ++line_;
  }

  LineRange range_;
  std::uint64_t line_ = 1;
  bool pending_ = false;  // the line being read has at least one byte
  std::string current_;
  std::string body_;
};

// The body of one attachment, or nullopt when the file cannot be read as UTF-8 text. The file is
// read in chunks; only the head (whole-file form) or the lines of the range are kept, the rest is
// checked for validity and counted.
std::optional<std::string> read_body(const std::filesystem::path& path, std::optional<LineRange> range) {
  // Looked at again when opened: a FIFO put there since the type test must not hold the interface.
  auto fd = core::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return std::nullopt;

  std::vector<char> buffer(64 * 1024);
  core::Utf8Validator validator;
  std::uint64_t total = 0;
  std::string head;  // the first ATTACH_MAX_BYTES + 1 bytes: enough to cut and to see the excess
  std::optional<RangeLines> lines;
  if (range) lines.emplace(*range);

  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    for (const char c : chunk) {
      if (!validator.feed(static_cast<unsigned char>(c))) return std::nullopt;
    }
    total += chunk.size();
    if (lines) {
      lines->feed(chunk);
    } else if (head.size() <= ATTACH_MAX_BYTES) {
      head.append(chunk.substr(0, ATTACH_MAX_BYTES + 1 - head.size()));
    }
  }
  if (!validator.complete()) return std::nullopt;  // the file ends inside a character

  if (lines) return lines->finish();
  if (total <= ATTACH_MAX_BYTES) return head;
  return std::string(core::cut_at_boundary(head, ATTACH_MAX_BYTES)) + "...\n(truncated, " + std::to_string(total) +
         " bytes total)";
}

// The block an attachment word adds, or nothing when the word attaches nothing.
std::optional<std::string> attachment_block(std::string_view word) {
  if (!word.starts_with('@')) return std::nullopt;
  const std::string_view rest = word.substr(1);
  if (rest.empty() || rest.starts_with('/')) return std::nullopt;

  const std::size_t hash = rest.find('#');
  const std::string path_text(rest.substr(0, hash));
  std::optional<LineRange> range;
  if (hash != std::string_view::npos) range = parse_range(rest.substr(hash + 1));

  const std::filesystem::path path(path_text);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;

  const auto body = read_body(path, range);
  if (!body) return "\n\n[Could not read file: " + path_text + "]";
  const std::string label = range ? path_text + "#L" + std::to_string(range->first) + "-L" + std::to_string(range->last)
                                  : path_text;
  return "\n\n--- Contents of " + label + " ---\n" + *body + "\n--- End of " + label + " ---";
}

}  // namespace

std::string expand_attachments(std::string_view text) {
  std::string message(text);
  for (std::string_view word : core::split_whitespace(text)) {
    if (auto block = attachment_block(word)) message += *block;
  }
  return message;
}

}  // namespace qh::tui
