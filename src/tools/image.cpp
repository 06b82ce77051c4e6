/*
 * Reads an image file named by the "path" argument and returns it base64-encoded with a MIME type.
 * The type is chosen only from the file name's extension, matched exactly and case-sensitively, so
 * "photo.PNG" is unsupported. The size is checked with stat before reading, and checked again on
 * the bytes actually read, so a large file is rejected without being loaded.
 */
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fs.h"
#include "core/os_error.h"
#include "core/result.h"
#include "core/text.h"
#include "tools/conventions.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

// Ten million, not 10 MiB.
constexpr std::size_t MAX_IMAGE_BYTES = 10000000;

// A lookup table where "jpg" and "jpeg" both map to "image/jpeg". No other content check is made.
constexpr std::pair<std::string_view, std::string_view> IMAGE_MIME_TYPES[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
};

// The text after the last "." of the last component, unless that "." starts the component.
std::optional<std::string_view> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  // Trailing slashes are stripped first, so "a/b.png/" gives "png". A bare "." or ".." has no
  // extension.
  if (name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name rather than an extension: "a/.png" has none, while
  // "a/x.tar.png" gives "png".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string base64(std::string_view bytes) {
  // Four characters cover each started group of three bytes. For example, 5 bytes give 4*((5+2)/3)
  // = 8 characters, plus room for the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // Resizing to the returned length drops the NUL.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

ToolResultValue read_image(const nlohmann::json& args) {
  std::optional<std::string> arg = text_arg(args, "path");
  if (!arg) return missing_arg("path");
  if (auto refused = refuse_nul_path(*arg)) return *refused;
  const std::filesystem::path path = resolve_path(*arg);
  const std::string shown = core::path_text(path);

  std::optional<std::string_view> ext = extension_of(path.native());
  // An extension that is not valid UTF-8 gets the same message as a missing one.
  if (!ext || !core::is_valid_utf8(*ext))
    return error_result("Cannot determine image format (no extension)");
  std::string_view mime;
  // Keys are unique, so at most one entry matches. With no match, `mime` stays empty.
  for (const auto& [e, m] : IMAGE_MIME_TYPES)
    if (e == *ext) mime = m;
  if (mime.empty()) return error_result("Unsupported image format: " + std::string(*ext));

  struct stat st;
  // stat follows symbolic links, so the size checked is that of the target.
  if (::stat(path.c_str(), &st) != 0)
    return error_result("Cannot read " + shown + ": " + core::last_os_error());
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_IMAGE_BYTES)
    return error_result("Image too large (max 10MB)");

  core::Result<std::string> bytes = core::read_file_bounded(path, MAX_IMAGE_BYTES);
  if (!bytes) return error_result("Failed to read " + shown + ": " + bytes.error());
  // The file can change between stat and the read, so the limit is enforced again on what was
  // read.
  if (bytes->size() > MAX_IMAGE_BYTES) return error_result("Image too large (max 10MB)");

  const std::size_t size = bytes->size();
  std::string data = base64(*bytes);
  // The raw bytes are freed before the JSON is built, so only the encoded copy is held alongside
  // the result.
  bytes->clear();
  bytes->shrink_to_fit();
  // "size_bytes" is the size of the file, not the length of the base64 text.
  return nlohmann::json{{"inline_data", {{"data", std::move(data)}, {"mime_type", mime}}},
                        {"path", shown},
                        {"size_bytes", size}};
}

}  // namespace qh::tools
