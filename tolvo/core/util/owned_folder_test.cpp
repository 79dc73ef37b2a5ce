/*
 * Exercises the removal against a real temporary tree, rebuilt for each fixture test, and then
 * checks the splitting of text into words. The fixture lays out one folder that may go and several
 * entries that must stay. The tests look both at the reported outcome and at what is left on disk.
 */
#include "tolvo/core/util/owned_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tolvo/core/util/console.h"
#include "tolvo/core/util/temp_dir_test_support.h"

namespace tolvo::core {
namespace {

namespace fs = std::filesystem;
using Outcome = OwnedFolderRemoval::Outcome;

class OwnedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = (tmp.path / "work").string();
    fs::create_directories(fs::path(work) / "own" / "sub");
    std::ofstream(fs::path(work) / "own" / "sub" / "f") << "x";
    fs::create_directories(tmp.path / "outside");
    std::ofstream(fs::path(work) / "plain") << "x";
    // The target is a real directory, so a check that followed the link would accept it; the entry
    // has to be refused as a link.
    fs::create_directory_symlink(tmp.path / "outside", fs::path(work) / "link");
  }
  test_support::TempDir tmp;
  std::string work;
};

TEST_F(OwnedFolderTest, RemovesOnlyTheOwnRealFolder) {
  struct Case {
    std::string id;
    Outcome outcome;
  };
  const Case cases[] = {
      {"missing", Outcome::ABSENT}, {"link", Outcome::REFUSED}, {"plain", Outcome::REFUSED},
      {"../outside", Outcome::REFUSED}, {"..", Outcome::REFUSED}, {"", Outcome::REFUSED},
      {".", Outcome::REFUSED},      {"own", Outcome::REMOVED},
  };
  for (const Case& c : cases) {
    OwnedFolderRemoval r = remove_owned_folder(work, c.id, "");
    EXPECT_EQ(r.outcome, c.outcome) << c.id << ": " << r.reason;
    // An empty stored path means there is nothing to compare, so the flag stays false for refused
    // ids too.
    EXPECT_FALSE(r.stored_work_dir_differs) << c.id;
  }
  EXPECT_FALSE(fs::exists(fs::path(work) / "own"));
  EXPECT_TRUE(fs::exists(fs::path(work) / "plain"));
  EXPECT_TRUE(fs::is_symlink(fs::path(work) / "link"));
  EXPECT_TRUE(fs::is_directory(tmp.path / "outside"));
}

TEST_F(OwnedFolderTest, StoredFolderIsComparedButNeverUsed) {
  const std::string other = (tmp.path / "outside").string();
  OwnedFolderRemoval r = remove_owned_folder(work, "own", other);
  EXPECT_EQ(r.outcome, Outcome::REMOVED);
  EXPECT_TRUE(r.stored_work_dir_differs);
  EXPECT_EQ(r.folder, (fs::path(work) / "own").string());
  EXPECT_TRUE(fs::is_directory(other));

  fs::create_directories(fs::path(work) / "again");
  // Doubled and trailing separators go in normalisation, so this stored path equals work/again and
  // does not count as another folder.
  r = remove_owned_folder(work, "again", work + "//again/");
  EXPECT_EQ(r.outcome, Outcome::REMOVED);
  EXPECT_FALSE(r.stored_work_dir_differs);
}

TEST(ConsoleWords, SplitsAtRunsOfWhitespace) {
  EXPECT_EQ(split_words("  list \t all\n x "), (std::vector<std::string>{"list", "all", "x"}));
  // The literals are split because a hex escape takes in every hex digit that follows: "\x1fb"
  // would be read as one escape.
  EXPECT_EQ(split_words("a\x1f" "b\x0b" "c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_words(" \t ").empty());
  EXPECT_TRUE(split_words("").empty());
}

}  // namespace
}  // namespace tolvo::core
