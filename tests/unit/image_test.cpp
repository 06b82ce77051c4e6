#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/tools.h"

namespace qh::tools {
namespace {

using nlohmann::json;
using qh::test::TempDir;

json read(const std::filesystem::path& p) { return read_image({{"path", p.string()}}); }
json error(const std::string& text) { return json({{"error", text}}); }

TEST(ReadImage, EncodesBytesWithTheMimeTypeOfTheExtension) {
  TempDir dir;
  struct Case {
    std::string name, bytes, data, mime;
  };
  const Case cases[] = {
      {"a.png", "", "", "image/png"},
      {"b.jpg", "f", "Zg==", "image/jpeg"},
      {"c.jpeg", "fo", "Zm8=", "image/jpeg"},
      {"d.gif", "foo", "Zm9v", "image/gif"},
      {"e.bmp", "foob", "Zm9vYg==", "image/bmp"},
      {"f.webp", std::string("\xfb\xff\x00\x10", 4), "+/8AEA==", "image/webp"},
      {"archive.tar.png", "text, not an image", "dGV4dCwgbm90IGFuIGltYWdl", "image/png"},
  };
  for (const Case& c : cases) {
    auto p = dir.write(c.name, c.bytes);
    EXPECT_EQ(read(p), json({{"inline_data", {{"data", c.data}, {"mime_type", c.mime}}},
                             {"path", p.string()},
                             {"size_bytes", c.bytes.size()}}))
        << c.name;
  }
}

TEST(ReadImage, ExtensionRules) {
  TempDir dir;
  const std::string none = "Cannot determine image format (no extension)";
  struct Case {
    std::string name, error;
  };
  const Case cases[] = {
      {"shout.PNG", "Unsupported image format: PNG"},
      {"notes.txt", "Unsupported image format: txt"},
      {"trailing.", "Unsupported image format: "},
      {".png", none},
      {"plain", none},
      {"v1.2/plain", none},
      {"bad.\xff", none},
  };
  for (const Case& c : cases) EXPECT_EQ(read(dir.write(c.name, "x")), error(c.error)) << c.name;
}

TEST(ReadImage, ArgumentAndFileFailures) {
  TempDir dir;
  for (const json& args : {json(nullptr), json::array({"a.png"}), json({{"path", 1}})})
    EXPECT_EQ(read_image(args), error("Missing 'path' argument")) << args;

  auto missing = dir.path() / "missing.png";
  EXPECT_EQ(read(missing),
            error("Cannot read " + missing.string() + ": No such file or directory (os error 2)"));
  auto broken = dir.path() / "broken.png";
  std::filesystem::create_symlink(missing, broken);
  EXPECT_EQ(read(broken),
            error("Cannot read " + broken.string() + ": No such file or directory (os error 2)"));

  // A folder passes the size test and fails in the read.
  auto folder = dir.path() / "folder.png";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(read(folder), error("Failed to read " + folder.string() + ": Is a directory (os error 21)"));

  // A FIFO must not hang the caller waiting for a writer.
  auto fifo = dir.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read(fifo)["size_bytes"], 0);
}

TEST(ReadImage, SizeLimitIsTenMillionBytes) {
  TempDir dir;
  auto exact = dir.write("exact.png", "");
  std::filesystem::resize_file(exact, 10000000);
  json got = read(exact);
  EXPECT_EQ(got["size_bytes"], 10000000);
  EXPECT_EQ(got["inline_data"]["data"].get<std::string>().size(), 13333336u);
  EXPECT_TRUE(got["inline_data"]["data"].get<std::string>().starts_with("AAAA"));

  auto over = dir.write("over.png", "");
  std::filesystem::resize_file(over, 10000001);
  EXPECT_EQ(read(over), error("Image too large (max 10MB)"));
}

TEST(ReadImage, RelativePathIsShownResolved) {
  TempDir dir;
  dir.write("sub/pic.gif", "GIF89a");
  qh::test::ScopedCwd cwd(dir.path());
  auto cwd_text = std::filesystem::current_path().string();
  json got = read_image({{"path", "sub/../sub/pic.gif"}});
  EXPECT_EQ(got["path"], cwd_text + "/sub/../sub/pic.gif");
  EXPECT_EQ(got["inline_data"]["data"], "R0lGODlh");
  EXPECT_EQ(read_image({{"path", "nope.jpg"}}),
            error("Cannot read " + cwd_text + "/nope.jpg: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qh::tools
