/*
 * Runs path resolution in a temporary tree that holds a link to a nested folder and a link to
 * itself, with the current folder set there so that relative paths can be tested.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tolvo/core/util/resolved_path.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;

TEST(ResolvedPath, FollowsLinksBeforeDotDotAndNormalisesWhatDoesNotExist) {
  test_support::TempDir dir;
  // The temporary folder may itself be reached through a link, so expected paths are built from
  // its canonical form.
  const fs::path root = fs::canonical(dir.path);
  fs::create_directories(root / "real/sub");
  fs::create_directory_symlink(root / "real/sub", root / "link");
  fs::create_symlink(root / "loop", root / "loop");
  const fs::path cwd = fs::current_path();
  fs::current_path(root);
  struct Case {
    std::string path;
    fs::path expected;
  };
  const Case cases[] = {
      {(root / "link/../work").string(), root / "real/work"},  // lexically: root/work
      {"link/../work", root / "real/work"},
      {"link/new/../x/", root / "real/sub/x"},
      {"./real//sub/", root / "real/sub"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_EQ(resolved_path(c.path, error), c.expected.string()) << c.path;
    EXPECT_FALSE(error) << c.path;
  }
  std::error_code error;
  EXPECT_EQ(resolved_path("loop/x", error), "");
  EXPECT_TRUE(error);
  // The current folder is shared by the whole process and lies in the tree about to be removed, so
  // it is put back first.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace tolvo::core
