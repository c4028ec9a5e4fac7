// ghosting-host's name patterns, compiled once and matched without
// backtracking, checked against a table, and on POSIX against fnmatch()
// itself, case by case; and the bounded edit distance of "did you mean".

#include <gtest/gtest.h>

#include <string>

#include "EditDistance.h"
#include "NamePattern.h"
#include "Text.h"

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

namespace {

// Each row is judged twice where fnmatch() exists: once by the compiled pattern, once by fnmatch()
// itself, both against the same expected value. A wrong row in the table therefore fails on its
// own line and is not mistaken for a matcher fault. A pattern must cover the whole text, so
// "bolt_1" does not match "bolt_12".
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
      {"*_[[:digit:]]", "occurrence_7", true},
      {"[[:alpha:]]*", "7up", false},
      {"[![:space:]]", " ", false},
      {"[[:upper:][:digit:]]", "Q", true},
      {"[[:nonsense:]]", "n", false},
      {"**a", "ba", true},
      {"a*", "", false},
      {"*?*?*", "a", false},
      {"*?*?*", "ab", true},
      {"?*x*?", "axxb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.pattern + "' on '" + c.text + "'");
    const auto pattern = ghostinghost::NamePattern::Compile(c.pattern);
    // The next line dereferences the result, so a refused pattern has to end the test here; the
    // rows after it are then not run.
    ASSERT_TRUE(pattern);
    EXPECT_EQ(pattern->Matches(c.text), c.matches);
#if !defined(_WIN32)
    // fnmatch() returns 0 for a match, hence the comparison. Flags of 0 let wildcards take '/' and
    // a leading '.', and keep the backslash as an escape, which the rows above rely on.
    EXPECT_EQ(fnmatch(c.pattern, c.text, 0) == 0, c.matches) << "the table says what fnmatch says";
#endif
  }
}

// One compiled pattern serves every name; many stars against a long name,
// or a long pattern against many names, stay linear in the name.
TEST(Glob, ManyStarsAndLongPatternsStayCheap) {
  // The text holds no 'b', so a pattern ending in "*b" must fail, and a backtracking matcher would
  // try very many ways to share the letters among the stars first. No time is measured: such a
  // matcher would show only as a run that drags on.
  const std::string text(100'000, 'a');
  const auto stars = ghostinghost::NamePattern::Compile("*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(stars);
  EXPECT_FALSE(stars->Matches(text));
  EXPECT_TRUE(ghostinghost::NamePattern::Compile("*a*a*a*a*a*a*a*a*a*a")->Matches(text));
  // A thousand stars are one.
  const auto many = ghostinghost::NamePattern::Compile(std::string(1000, '*') + "b");
  ASSERT_TRUE(many);
  EXPECT_FALSE(many->Matches(text));
  EXPECT_TRUE(many->Matches(text + "b"));
  std::string alternating;
  // With the "*b" added below this makes 1002 characters, so the length bound of NamePattern must
  // not drop below that.
  for (int i = 0; i < 500; ++i) alternating += "*a";
  const auto longest = ghostinghost::NamePattern::Compile(alternating + "*b");
  ASSERT_TRUE(longest);
  EXPECT_FALSE(longest->Matches(text));
  EXPECT_TRUE(longest->Matches(text + "b"));
}

// More than 64 character classes: the states take more than one word.
TEST(Glob, PatternsOfManyClassesMatchAcrossWords) {
  // Seventy '?' between 'a' and 'b' make 72 positions, past the 64 bits of one word. The failing
  // rows miss by a single character: 73 characters against exactly 72, 70 where at least 71 are
  // needed, and 139 where at least 140 are.
  const std::string questions(70, '?');
  const std::string digits(70, '7');
  const struct {
    std::string pattern;
    std::string text;
    bool matches;
  } cases[] = {
      {"a" + questions + "b", "a" + digits + "b", true},
      {"a" + questions + "b", "a" + digits + "7b", false},
      {"*" + questions + "b", digits + "b", true},
      {"*" + questions + "b", digits.substr(1) + "b", false},
      {"*" + questions + "*" + questions, digits + digits, true},
      {"*" + questions + "*" + questions, digits + digits.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    EXPECT_EQ(ghostinghost::NamePattern::Compile(c.pattern)->Matches(c.text), c.matches);
#if !defined(_WIN32)
    EXPECT_EQ(fnmatch(c.pattern.c_str(), c.text.c_str(), 0) == 0, c.matches);
#endif
  }
}

TEST(Glob, APatternLongerThanItsBoundIsRefused) {
  // The bound counts characters as written: one star more is refused, although a run of stars
  // means the same as one.
  const std::string bound(ghostinghost::NamePattern::kMaxLength, '*');
  EXPECT_TRUE(ghostinghost::NamePattern::Compile(bound));
  EXPECT_FALSE(ghostinghost::NamePattern::Compile(bound + "*"));
}

// Swapping two neighbours counts as one edit: "gohst" is 1 from "ghost", and "badcfe" is three
// swaps from "abcdef". The limit is inclusive, so "" to "abc" gives 3 under a limit of 3, while
// "abcd" gives no value.
TEST(EditDistance, SmallDistancesAreFoundAndLargeOnesGivenUp) {
  const struct {
    const char* a;
    const char* b;
    std::size_t limit;
    int distance;  // -1: beyond the limit
  } cases[] = {
      {"ghost", "ghost", 0, 0},
      {"gohst", "ghost", 1, 1},
      {"ghst", "ghost", 1, 1},
      {"ghoost", "ghost", 1, 1},
      {"ghast", "ghost", 1, 1},
      {"bolt1", "bolt_1", 3, 1},
      {"", "abc", 3, 3},
      {"", "abcd", 3, -1},
      {"abc", "", 2, -1},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, -1},
      {"abcdef", "badcfe", 3, 3},
      {"abcdef", "fedcba", 3, -1},
      {"unghost-al", "unghost-all", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const auto distance = ghostinghost::BandedDistance(c.a, c.b, c.limit);
    if (c.distance < 0) {
      EXPECT_FALSE(distance);
    } else {
      ASSERT_TRUE(distance);
      EXPECT_EQ(*distance, std::size_t(c.distance));
    }
  }
  // Long words differing far from the diagonal's start: the band still
  // finds the one edit.
  std::string a(5000, 'x'), b = a;
  b[2500] = 'y';
  EXPECT_EQ(ghostinghost::BandedDistance(a, b, 3), std::optional<std::size_t>(1));
  // With the change at 2500 these make four substitutions, one more than the limit of 3.
  b[10] = 'y';
  b[4000] = 'y';
  b[4990] = 'y';
  EXPECT_FALSE(ghostinghost::BandedDistance(a, b, 3));
}

TEST(EditDistance, EchoedNamesAreCutSayingHowMuch) {
  EXPECT_EQ(ghostinghost::Echoed("bolt_1"), "bolt_1");
  const std::string exact(ghostinghost::kEchoedCharacters, 'n');
  EXPECT_EQ(ghostinghost::Echoed(exact), exact);
  // Two letters of two UTF-8 bytes each are reported as 2, not 4: the cut counts characters, not
  // bytes.
  EXPECT_EQ(ghostinghost::Echoed(exact + "\xc3\xa9\xc3\xa9"),
            exact + "\u2026 (and 2 more characters)");
}

}  // namespace
