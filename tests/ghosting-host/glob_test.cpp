// ghosting-host's name patterns: the matcher that stands in for fnmatch()
// where the system has none (Windows), checked against a table, and here on
// POSIX against fnmatch() itself, case by case.

#include "Glob.h"

#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

namespace {

TEST(Glob, MatchesAsFnmatchWithoutFlags) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"bolt_1", "bolt_1", true},
      {"bolt_1", "bolt_12", false},
      {"bolt_*", "bolt_", true},
      {"bolt_*", "bolt_12", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*/bolt_1", "as1/housing/bolt_1", true},  // '*' crosses '/'
      {"*bolt", ".bolt", true},                  // and a leading '.'
      {"?", "/", true},
      {"?", "", false},
      {"b?lt", "bolt", true},
      {"b?lt", "boolt", false},
      {"*a*b*c", "xxaxxbxxcxx", false},
      {"*a*b*c", "aabbcc", true},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"bolt_[13]", "bolt_1", true},
      {"bolt_[13]", "bolt_2", false},
      {"bolt_[1-3]", "bolt_2", true},
      {"bolt_[!1-3]", "bolt_2", false},
      {"bolt_[!1-3]", "bolt_4", true},
      {"bolt_[^1]", "bolt_4", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[", "[", true},  // no closing ']': a plain '['
      {"a[b", "a[b", true},
      {"\\*", "*", true},  // escaped: plain characters
      {"\\*", "a", false},
      {"\\?x", "?x", true},
      {"[\\]]", "]", true},
      {"ref:*", "ref:bolt", true},
      {"inst:*/bolt", "inst:housing/bolt", true},
      {"*_[0-9]", "occurrence_7", true},
      {"*_[0-9]", "occurrence_x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.pattern + "' on '" + c.text + "'");
    EXPECT_EQ(kepmrl::MatchGlob(c.pattern, c.text), c.matches);
#if !defined(_WIN32)
    EXPECT_EQ(fnmatch(c.pattern, c.text, 0) == 0, c.matches) << "the table says what fnmatch says";
#endif
    EXPECT_EQ(kepmrl::MatchesPattern(c.pattern, c.text), c.matches);
  }
}

// A star backtracks to the last star only: a long name against a pattern
// of many stars ends at once instead of trying every split.
TEST(Glob, ManyStarsOnALongNameStayCheap) {
  const std::string text(100'000, 'a');
  EXPECT_FALSE(kepmrl::MatchGlob("*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(kepmrl::MatchGlob("*a*a*a*a*a*a*a*a*a*a", text));
}

}  // namespace
