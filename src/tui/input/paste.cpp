#include "tui/input/paste.h"

#include <string>

#include "core/text.h"

namespace qh::tui {

namespace {

// The text of a paste as it is inserted: valid UTF-8, line breaks as "\n", and of the control
// characters (C0, DEL, C1) only the kept ones.
std::string pasted_text(std::string_view raw, bool keep_breaks_and_tabs) {
  const std::string text = core::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r' || b == '\n') {
      if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (keep_breaks_and_tabs) out += '\n';
    } else if (b == '\t') {
      if (keep_breaks_and_tabs) out += '\t';
    } else if (b < 0x20 || b == 0x7F) {
      // dropped
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080..U+009F
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace

void handle_paste(App& app, std::string_view text) {
  if (app.busy) return;
  if (app.editor.searching_history) {
    app.editor.search_append(pasted_text(text, false));
    return;
  }
  if (app.editor.insert(pasted_text(text, true))) app.update_completions();
}

}  // namespace qh::tui
