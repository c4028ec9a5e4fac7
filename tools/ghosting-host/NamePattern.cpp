#include "NamePattern.h"

#include <bitset>
#include <cctype>

namespace ghostinghost {
namespace {

using CharSet = std::bitset<256>;

// The characters of a POSIX class ("alpha", "digit", ...) in the C locale;
// false for a name that is no class.
bool AddClass(std::string_view name, CharSet& set) {
  using Test = int (*)(int);
  static constexpr struct {
    const char* name;
    Test test;
  } kClasses[] = {
      {"alnum", [](int c) { return std::isalnum(c); }},
      {"alpha", [](int c) { return std::isalpha(c); }},
      {"blank", [](int c) { return std::isblank(c); }},
      {"cntrl", [](int c) { return std::iscntrl(c); }},
      {"digit", [](int c) { return std::isdigit(c); }},
      {"graph", [](int c) { return std::isgraph(c); }},
      {"lower", [](int c) { return std::islower(c); }},
      {"print", [](int c) { return std::isprint(c); }},
      {"punct", [](int c) { return std::ispunct(c); }},
      {"space", [](int c) { return std::isspace(c); }},
      {"upper", [](int c) { return std::isupper(c); }},
      {"xdigit", [](int c) { return std::isxdigit(c); }},
  };
  for (const auto& known : kClasses) {
    if (name != known.name) continue;
    for (int c = 0; c < 128; ++c)
      if (known.test(c)) set.set(std::size_t(c));
    return true;
  }
  return false;
}

// The bracket expression at pattern[at] == '[': its characters and the
// position after its ']', or nothing when it is not closed (then the '['
// stands for itself).
std::optional<std::pair<CharSet, std::size_t>> Bracket(std::string_view pattern, std::size_t at) {
  std::size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  CharSet set;
  bool first = true;
  while (i < pattern.size() && (first || pattern[i] != ']')) {
    first = false;
    if (pattern[i] == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos && AddClass(pattern.substr(i + 2, end - i - 2), set)) {
        i = end + 2;
        continue;
      }
    }
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    ++i;
    char high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      high = pattern[i + 1];
      i += 2;
      if (high == '\\' && i < pattern.size()) high = pattern[i++];
    }
    for (unsigned c = static_cast<unsigned char>(low); c <= static_cast<unsigned char>(high); ++c)
      set.set(c);
  }
  if (i >= pattern.size()) return std::nullopt;
  if (negated) set.flip();
  return std::make_pair(set, i + 1);
}

}  // namespace

std::optional<NamePattern> NamePattern::Compile(std::string_view pattern) {
  if (pattern.size() > kMaxLength) return std::nullopt;
  // The pattern as character classes, each with whether a '*' follows it
  // (a run of stars is one star); state 0 is before the first class.
  std::vector<CharSet> classes;
  std::vector<bool> starAfter{false};
  for (std::size_t p = 0; p < pattern.size();) {
    const char c = pattern[p];
    if (c == '*') {
      starAfter.back() = true;
      ++p;
      continue;
    }
    CharSet set;
    if (c == '?') {
      set.set();
      ++p;
    } else if (c == '[' && Bracket(pattern, p)) {
      auto bracket = Bracket(pattern, p);
      set = bracket->first;
      p = bracket->second;
    } else if (c == '\\' && p + 1 < pattern.size()) {
      set.set(static_cast<unsigned char>(pattern[p + 1]));
      p += 2;
    } else {
      set.set(static_cast<unsigned char>(c));
      ++p;
    }
    classes.push_back(set);
    starAfter.push_back(false);
  }
  NamePattern compiled;
  compiled._states = classes.size() + 1;
  compiled._words = (compiled._states + kBits - 1) / kBits;
  compiled._accept.assign(256 * compiled._words, 0);
  compiled._loops.assign(compiled._words, 0);
  for (std::size_t k = 0; k < classes.size(); ++k)
    for (std::size_t c = 0; c < 256; ++c)
      if (classes[k][c])
        compiled._accept[c * compiled._words + (k + 1) / kBits] |= Word{1} << ((k + 1) % kBits);
  for (std::size_t s = 0; s < compiled._states; ++s)
    if (starAfter[s]) compiled._loops[s / kBits] |= Word{1} << (s % kBits);
  return compiled;
}

bool NamePattern::Matches(std::string_view name) const {
  // The states reachable after each character, as bits; only the words
  // between the lowest and the highest live one are worked on, and a name
  // whose states all died is refused at once.
  std::vector<Word> now(_words, 0), next(_words, 0);
  now[0] = 1;
  std::size_t low = 0, high = 0;
  for (const char c : name) {
    const Word* accept = &_accept[static_cast<unsigned char>(c) * _words];
    const std::size_t top = std::min(high + 1, _words - 1);
    Word carry = low > 0 ? now[low - 1] >> (kBits - 1) : 0;
    for (std::size_t w = low; w <= top; ++w) {
      const Word shifted = (now[w] << 1) | carry;
      carry = now[w] >> (kBits - 1);
      next[w] = (shifted & accept[w]) | (now[w] & _loops[w]);
    }
    for (std::size_t w = low; w <= top; ++w) {
      now[w] = next[w];
      next[w] = 0;
    }
    high = top;
    while (low <= high && now[low] == 0) ++low;
    if (low > high) return false;
    while (now[high] == 0) --high;
  }
  return Has(now, _states - 1);
}

}  // namespace ghostinghost
