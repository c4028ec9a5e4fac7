#pragma once
// Shell-style name patterns ("*", "?", "[a-z]", "[!x]", "\\*"), as POSIX
// fnmatch() with no flags matches them: "*" and "?" also match "/" and a
// leading ".". MatchesPattern uses fnmatch() where the system has it and
// MatchGlob, which matches the same, where it does not (Windows).

#include <cstddef>
#include <string>
#include <string_view>

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

namespace kepmrl {

namespace glob_detail {

// Matches the bracket expression at pattern[at] ('[' ... ']') against `c`.
// Gives the position after it, or npos when it is not a bracket expression
// (no closing ']'), which then stands for a plain '['.
inline std::size_t Bracket(std::string_view pattern, std::size_t at, char c, bool& matched) {
  std::size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    ++i;
    char high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = pattern[i + 1];
      i += 2;
      if (high == '\\' && i < pattern.size()) high = pattern[i++];
    }
    const auto u = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(low) <= u && u <= static_cast<unsigned char>(high)) found = true;
  }
  if (i >= pattern.size()) return std::string_view::npos;
  matched = found != negated;
  return i + 1;
}

}  // namespace glob_detail

// True when `text` matches `pattern` as a whole. Backtracks to the last '*'
// only, so a match costs at most the product of the two lengths.
inline bool MatchGlob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    bool step = false;
    std::size_t next = p + 1;
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        starP = p++;
        starT = t;
        continue;
      }
      if (c == '?') {
        step = true;
      } else if (c == '[') {
        bool matched = false;
        const std::size_t after = glob_detail::Bracket(pattern, p, text[t], matched);
        if (after == std::string_view::npos) {
          step = text[t] == '[';
        } else {
          step = matched;
          next = after;
        }
      } else if (c == '\\' && p + 1 < pattern.size()) {
        step = text[t] == pattern[p + 1];
        next = p + 2;
      } else {
        step = text[t] == c;
      }
    }
    if (step) {
      p = next;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

inline bool MatchesPattern(const std::string& pattern, const std::string& text) {
#if defined(_WIN32)
  return MatchGlob(pattern, text);
#else
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
#endif
}

}  // namespace kepmrl
