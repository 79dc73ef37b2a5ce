/*
 * Checks the path rules with tables of input and expected text, one table per platform rule. Both
 * rules work on text alone, so the Windows table can run on a POSIX host too; the last test alone
 * depends on the platform it is built for.
 */
#include "tolvo/core/util/path_rules.h"

#include <gtest/gtest.h>

namespace tolvo::core {
namespace {

struct PathCase {
  const char* input;
  const char* expected;
};

// Covers ".." in its three positions: after a segment, which it removes; right after the root,
// where it is dropped; and at the front of a relative path, where it stays.
TEST(PathRules, Posix) {
  const PathCase cases[] = {
      {"", ""},
      {"/srv/w/ds/", "/srv/w/ds"},
      {"/srv//w///ds", "/srv/w/ds"},
      {"//srv/w", "/srv/w"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/", "/"},
      {"///", "/"},
      {".", "."},
      {"./", "."},
      {"../a/", "../a"},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
      {"/srv/./w/./", "/srv/w"},
      {"...", "..."},
      {"a\\b/..\\c", "a\\b/..\\c"},  // backslash is an ordinary character
      {"a\\b/../c", "c"},
      {"/srv/w/datasets/0f3c/", "/srv/w/datasets/0f3c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_posix_path(c.input), c.expected) << '"' << c.input << '"';
}

// A trailing separator goes after an ordinary segment but stays right after a drive or share,
// where it is the root: "C:/" keeps it, "work/" would not.
TEST(PathRules, Windows) {
  const PathCase cases[] = {
      {"", ""},
      {"C:/data//sets/./a/../b/", "C:\\data\\sets\\b"},
      {"work/ds1", "work\\ds1"},
      {"a/..", "."},
      {"/srv/w/ds/", "\\srv\\w\\ds"},  // what the rule does to a POSIX path
      {"C:", "C:"},
      {"C:/", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:..\\a", "C:..\\a"},  // drive-relative: leading ".." stays
      {"c:a/./b", "c:a\\b"},
      {"1:/a", "1:\\a"},       // not a drive letter: a relative segment
      {"\\", "\\"},
      {"/..", "\\"},
      {"../a/", "..\\a"},
      {"//server/share", "\\\\server\\share"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\\\server\\share\\..\\x\\.", "\\\\server\\share\\x"},
      {"//server", "\\server"},          // no share name: an ordinary rooted path
      {"///server/share", "\\server\\share"},
      {"a\\\\b\\", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_windows_path(c.input), c.expected) << '"' << c.input << '"';
}

TEST(PathRules, HostRuleIsPosixHere) {
#ifndef _WIN32
  EXPECT_EQ(normalize_host_path("/srv/w/ds/"), "/srv/w/ds");
  // Here "C:" is an ordinary relative segment, so no prefix is cut off and the slashes stay
  // slashes.
  EXPECT_EQ(normalize_host_path("C:/data//sets/./a/../b/"), "C:/data/sets/b");
#else
  EXPECT_EQ(normalize_host_path("C:/data//sets/./a/../b/"), "C:\\data\\sets\\b");
#endif
}

}  // namespace
}  // namespace tolvo::core
