#pragma once
// web_fetch's constants and its HTML reduction (the tool itself is declared in tools/tools.h).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qh::tools {

inline constexpr std::string_view USER_AGENT = "QuillHarbour/" QH_VERSION " (coding-assistant)";
inline constexpr long FETCH_TIMEOUT_SECS = 60;
inline constexpr std::size_t MAX_FETCH_BODY_BYTES = 10485760;
inline constexpr std::size_t MAX_FETCH_TEXT_BYTES = 20000;
// A URL containing any of these (ASCII case ignored), anywhere, is refused.
inline constexpr auto LOCAL_HOST_MARKERS = std::to_array<std::string_view>({"localhost", "127.0.0.1", "0.0.0.0"});
inline constexpr std::string_view DEFAULT_CONTENT_TYPE = "text/plain";
// Elements whose whole content html_to_text drops, tried in this order.
inline constexpr auto HTML_SKIP_TAGS = std::to_array<std::string_view>({"script", "style"});

// Plain text from HTML in one pass: tags and script/style elements dropped, every run of white
// space and tag ends collapsed to one space, no space at either end. Character references are
// kept as written. Expects valid UTF-8 (invalid bytes are copied through).
std::string html_to_text(std::string_view html);

}  // namespace qh::tools
