// Times reading one document the way the client reads it: a generateContent response, or the
// "tools" array of an MCP tools/list result. Prints the seconds of the read and the count read.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/json_reader.h"
#include "gemini/request.h"
#include "mcp/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qh_bench_json response|tools FILE\n";
    return 2;
  }
  std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();

  auto start = std::chrono::steady_clock::now();
  std::size_t count = 0;
  if (mode == "response") {
    auto r = qh::gemini::parse_response(text);
    if (!r) {
      std::cerr << r.error() << "\n";
      return 1;
    }
    for (const auto& c : r->candidates) count += c.content ? c.content->parts.size() : 0;
  } else {
    auto doc = qh::core::json::Document::parse(text);
    if (!doc) {
      std::cerr << doc.error() << "\n";
      return 1;
    }
    count = qh::mcp::McpTool::parse_list(*doc, doc->root()).size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %zu\n", secs, count);
  return 0;
}
