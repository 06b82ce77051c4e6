// libFuzzer target for the JSON reader. Any text either fails with a positioned message or gives
// a tree whose byte ranges nest inside the text; its value writes out as JSON that reads back as
// the same value; the typed readers refuse a mismatch only with json::Error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace {

using qh::core::json::Document;
using qh::core::json::Error;
using qh::core::json::Node;
using qh::core::json::Presence;

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "json reader: %s %s\n", what, detail.c_str());
  std::abort();
}

void check_ranges(const Node& node, std::size_t begin, std::size_t end) {
  if (node.begin < begin || node.end > end || node.begin >= node.end) fault("node outside its parent");
  const bool object = node.kind == Node::Kind::Object;
  if (object ? node.keys.size() != node.items.size() : !node.keys.empty()) fault("keys beside items");
  std::size_t after = node.begin;
  for (const Node& item : node.items) {
    check_ranges(item, after, node.end);
    after = item.end;
  }
}

// Each typed reader either gives a value or throws json::Error; anything else escapes and is a fault.
template <typename Read>
void try_read(Read read) {
  try {
    read();
  } catch (const Error& e) {
    if (std::string_view(e.what()).find(" at line ") == std::string_view::npos) fault("unpositioned error", e.what());
  }
}

void read_all_ways(const Document& doc, const Node& node) {
  try_read([&] { doc.string(node); });
  try_read([&] { doc.boolean(node); });
  try_read([&] { doc.u32(node); });
  try_read([&] { doc.u64(node); });
  try_read([&] { doc.f32(node); });
  try_read([&] { doc.f64(node); });
  try_read([&] {
    doc.record(node, "struct Probe",
               {{"a", Presence::Required, [&](const Node& v) { doc.string(v); }},
                {"b", Presence::Optional, [&](const Node& v) { doc.u64(v); }},
                {"c", Presence::Defaulted, [&](const Node& v) { doc.value(v); }}});
  });
  try_read([&] { doc.sequence(node, [&](const Node& item) { read_all_ways(doc, item); }); });
  try_read([&] { doc.map(node, [&](const std::string&, const Node& v) { read_all_ways(doc, v); }); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = Document::parse(text);
  if (!doc) {
    static const std::regex positioned(".+ at line [1-9][0-9]* column [0-9]+");
    if (!std::regex_match(doc.error(), positioned)) fault("unpositioned syntax error", doc.error());
    return 0;
  }
  check_ranges(doc->root(), 0, size);
  const nlohmann::json value = doc->value(doc->root());
  const std::string written = value.dump();  // throws, and so faults, on a text that is not UTF-8
  auto again = Document::parse(written);
  if (!again) fault("its own output does not read back", again.error());
  if (again->value(again->root()) != value) fault("the value changed on the way back", written);
  read_all_ways(*doc, doc->root());
  return 0;
}
