/*
 * Tests read_image. It takes a JSON object holding a path and returns either the base64 bytes with
 * a MIME type chosen by extension, plus the path and size, or an object holding only an error
 * string. Files are made in a TempDir. read wraps a path into the argument object, and error
 * builds the expected failure. Cases cover extension mapping, argument shape, missing and
 * non-regular files, the size limit, and relative paths.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fd.h"
#include "support/fifo_trap.h"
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
  // Only the last extension counts, so archive.tar.png is PNG. Contents are never inspected, so
  // plain text is encoded as given, and an empty file gives empty data.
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
  // Matching is case-sensitive, so PNG is rejected and echoed as written. A trailing dot gives an
  // empty extension. A leading-dot name, a name with no dot, a dot only in a directory name, and a
  // lone 0xff byte after the dot all count as no extension.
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
  // null, an array and a non-string path all give the same missing-argument error.
  for (const json& args : {json(nullptr), json::array({"a.png"}), json({{"path", 1}})})
    EXPECT_EQ(read_image(args), error("Missing 'path' argument")) << args;

  auto missing = dir.path() / "missing.png";
  EXPECT_EQ(read(missing),
            error("Cannot read " + missing.string() + ": No such file or directory (os error 2)"));
  // A dangling symlink gives the same not-found error as the missing file, but under the link's
  // own path.
  auto broken = dir.path() / "broken.png";
  std::filesystem::create_symlink(missing, broken);
  EXPECT_EQ(read(broken),
            error("Cannot read " + broken.string() + ": No such file or directory (os error 2)"));

  // A folder passes the size test and fails in the read.
  auto folder = dir.path() / "folder.png";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(read(folder), error("Failed to read " + folder.string() + ": Is a directory (os error 21)"));

}

TEST(ReadImage, SpecialFilesAreRefusedWithoutWaiting) {
  // Refused like the other file tools refuse them: a FIFO read as an empty image, or failing
  // once a writer is attached, and a device that may never end.
  TempDir dir;
  qh::test::FifoTrap trap;
  const auto fifo = trap.make(dir.path() / "shot.png");
  const auto fed = trap.make(dir.path() / "fed.png");
  // O_RDWR opens a FIFO without blocking and keeps a writer attached, so fed.png holds 6 queued
  // bytes.
  qh::core::UniqueFd writer(::open(fed.c_str(), O_RDWR | O_CLOEXEC));  // a writer attached
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), "GIF89a", 6), 6);
  const auto to_fifo = dir.path() / "link.gif";
  std::filesystem::create_symlink(fifo, to_fifo);
  const auto zero = dir.path() / "zero.bmp";
  std::filesystem::create_symlink("/dev/zero", zero);
  const auto null = dir.path() / "null.jpg";
  std::filesystem::create_symlink("/dev/null", null);
  // Symlinks are followed before the check, so links to a FIFO, /dev/zero and /dev/null are
  // refused just as the FIFOs themselves are.
  for (const auto& p : {fifo, fed, to_fifo, zero, null})
    EXPECT_EQ(read(p), error("Failed to read " + p.string() + ": not a regular file")) << p;
  EXPECT_FALSE(trap.sprung());
}

TEST(ReadImage, SizeLimitIsTenMillionBytes) {
  TempDir dir;
  auto exact = dir.write("exact.png", "");
  std::filesystem::resize_file(exact, 10000000);
  json got = read(exact);
  EXPECT_EQ(got["size_bytes"], 10000000);
  // Base64 of 10000000 bytes takes ceil(10000000/3) = 3333334 groups of 4 characters, which is
  // 13333336. The zero bytes written by resize_file encode as A.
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
  // The relative path is joined to the working directory without normalizing, so sub/../sub stays
  // in it. The same joined form appears in the not-found error.
  EXPECT_EQ(got["path"], cwd_text + "/sub/../sub/pic.gif");
  EXPECT_EQ(got["inline_data"]["data"], "R0lGODlh");
  EXPECT_EQ(read_image({{"path", "nope.jpg"}}),
            error("Cannot read " + cwd_text + "/nope.jpg: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qh::tools
