/*
 * Checks that remove_marked_temp_files deletes only files whose TempFileMark is still alive. A
 * mark destroyed before the sweep releases its file. A moved mark goes to its new owner, so
 * destroying the moved-from object releases nothing.
 */
#include "core/temp_marks.h"

#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "support/temp_dir.h"

namespace qh::core {
namespace {

TEST(TempMarks, OnlyFilesStillMarkedAreRemoved) {
  test::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  for (const char* name : {"saved", "written", "moved"}) dir.write(name, name);

  std::optional<TempFileMark> saved(std::in_place, folder.get(), "saved");
  saved.reset();  // its file took its final name
  TempFileMark written(folder.get(), "written");
  std::optional<TempFileMark> first_owner(std::in_place, folder.get(), "moved");
  // The mark moves here, so the reset of first_owner below must not release "moved".
  TempFileMark second_owner(std::move(*first_owner));
  first_owner.reset();  // the mark went with the move

  remove_marked_temp_files();
  EXPECT_EQ(test::names_in(dir.path()), std::set<std::string>{"saved"});
}

}  // namespace
}  // namespace qh::core
