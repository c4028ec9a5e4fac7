#pragma once
// Shell-style name patterns ("*", "?", "[a-z]", "[!x]", "[[:digit:]]",
// "\\*"), matched as POSIX fnmatch() with no flags matches them in the C
// locale: "*" and "?" also match "/" and a leading ".". A pattern is compiled
// once and then tried on every name of a scene: it becomes a small automaton
// whose states are kept as bits, one per character class of the pattern, so
// that a name costs its length times the pattern's length / 64 at most, and
// much less where the pattern dies early (a literal prefix that differs).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ghostinghost {

class NamePattern {
 public:
  // The longest pattern (in bytes) that Compile takes: far beyond any name a
  // person types, and a bound on every match's cost.
  static constexpr std::size_t kMaxLength = 1024;

  // Nothing when the pattern is longer than kMaxLength.
  static std::optional<NamePattern> Compile(std::string_view pattern);

  // True when the whole of `name` matches.
  bool Matches(std::string_view name) const;

 private:
  using Word = std::uint64_t;
  static constexpr std::size_t kBits = 64;

  NamePattern() = default;
  bool Has(const std::vector<Word>& bits, std::size_t state) const {
    return (bits[state / kBits] >> (state % kBits)) & 1U;
  }

  std::size_t _states = 1;    // character classes + 1: state i has matched the first i
  std::size_t _words = 1;     // Words a state set takes
  std::vector<Word> _accept;  // by character: the states that a character of it may enter
  std::vector<Word> _loops;   // states that a '*' right after them keeps on any character
};

}  // namespace ghostinghost
