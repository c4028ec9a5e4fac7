/*
 * Turns words, numbers and host statuses from text into values and back, and makes text fit to
 * show. The number readers build on each other: a status that matches no name falls through to the
 * 32-bit reader, which leaves syntax and range to the integer reader. Splitting, quoting and
 * comment removal share one idea of a separator and of a quoted word, so a change to either must
 * suit all three. Sizes shown to people count UTF-8 characters, while the near-miss search
 * measures bytes. The stream at the end filters what is written to it on its way to its target.
 */
#include "Text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "EditDistance.h"
#include "Xml.h"

namespace ghostinghost {

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min,
                                         std::int64_t max) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::from_chars_result result{};
  // A bare "0x" has only two characters, so it goes to the decimal branch, which stops at the 'x'
  // and yields nothing.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::uint64_t bits = 0;
    result = std::from_chars(first + 2, last, bits, 16);
    // Parsing must use up the whole text: "0x12g" stops at the 'g' and is refused rather than read
    // as 0x12.
    if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
    if (bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    value = static_cast<std::int64_t>(bits);
  } else {
    result = std::from_chars(first, last, value, 10);
    if (result.ec != std::errc() || result.ptr != last) return std::nullopt;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::int32_t> ParseInt32Bits(std::string_view text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) {
    auto bits = ParseInteger(text, 0, UINT32_MAX);
    if (!bits) return std::nullopt;
    // Going through the unsigned type keeps the bit pattern: 0x80004005 is 2147500037 and becomes
    // -2147467259. Written in decimal, 2147500037 is refused by the signed range below.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*bits));
  }
  auto value = ParseInteger(text, INT32_MIN, INT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

namespace {
struct NamedStatus {
  const char* name;
  HRESULT value;
};
constexpr NamedStatus kStatuses[] = {
    {"S_OK", S_OK},
    {"S_FALSE", S_FALSE},
    {"E_FAIL", E_FAIL},
    {"E_NOTIMPL", E_NOTIMPL},
    {"E_NOINTERFACE", E_NOINTERFACE},
    {"E_OUTOFMEMORY", E_OUTOFMEMORY},
    {"E_INVALIDARG", E_INVALIDARG},
};
}  // namespace

std::optional<HRESULT> ParseStatus(std::string_view text) {
  for (const auto& status : kStatuses)
    if (text == status.name) return status.value;
  return ParseInt32Bits(text);
}

const char* StatusName(HRESULT status) {
  if (status == S_OK) return "S_OK";
  if (status == S_FALSE) return "S_FALSE";
  if (status == E_FAIL) return "E_FAIL";
  return "";
}

std::string HexStatus(HRESULT status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string DescribeStatus(HRESULT status) {
  std::string text = HexStatus(status);
  const char* name = StatusName(status);
  if (*name) text += std::string(" ") + name;
  return text;
}

namespace {

bool Separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// The quoted word starting at text[at] == '"': its text and the position
// after its closing quote, or nothing when it is not closed.
std::optional<std::pair<std::string, std::size_t>> QuotedAt(std::string_view text, std::size_t at) {
  std::string word;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '"') return std::make_pair(std::move(word), i + 1);
    // A backslash before any other character stands for itself, so "C:\parts" in quotes keeps it.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
    word += text[i];
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (Separator(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      current.clear();
      continue;
    }
    // Only a word's first character opens a quote: a name with a quote
    // inside stays as it is. An unclosed quote is kept, so that the message
    // about the word shows it.
    if (c == '"' && current.empty()) {
      if (auto quoted = QuotedAt(text, i)) {
        // Pushed without a test for emptiness: "" in quotes is a real, empty word, unlike the gap
        // between two separators.
        words.push_back(std::move(quoted->first));
        // One less than the position after the closing quote, because the loop's increment adds it
        // back.
        i = quoted->second - 1;
        continue;
      }
    }
    current += c;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string QuotedWord(const std::string& word) {
  // A backslash alone calls for no quotes, since SplitWords treats it as an escape only inside
  // them.
  const bool plain =
      !word.empty() && word.front() != '"' && std::none_of(word.begin(), word.end(), Separator);
  if (plain) return word;
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string_view WithoutComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"' && (i == 0 || Separator(line[i - 1]))) {
      // Jumps to the closing quote, so a '#' within is passed over. When the quote is never closed
      // only the quote character is skipped, and a later '#' can still start a comment.
      if (auto quoted = QuotedAt(line, i)) i = quoted->second - 1;
      continue;
    }
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return line.substr(0, i);
  }
  return line;
}

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

bool StartsAsUtf16(std::string_view text) {
  return text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF";
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string_view FirstCodePoints(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Stops at the first byte of the character after the last one wanted: for "aéb" and a count of
    // 2 that is 'b' at byte 3, so "aé" is returned whole.
    if (seen++ == count) return text.substr(0, i);
  }
  return text;
}

std::string Echoed(std::string_view text) {
  const std::size_t characters = CodePoints(text);
  if (characters <= kEchoedCharacters) return std::string(text);
  return std::string(FirstCodePoints(text, kEchoedCharacters)) + "\u2026 (and " +
         std::to_string(characters - kEchoedCharacters) + " more characters)";
}

// _best starts one past the limit, so "below _best" means both near enough and nearer than before.
// A word of 8 bytes gets a limit of 2 and starts at 3.
Nearest::Nearest(std::string_view word)
    : _word(word), _limit(std::clamp<std::size_t>(word.size() / 3, 1, 3)), _best(_limit + 1) {}

void Nearest::Offer(std::string_view candidate) {
  if (_offers++ >= kMaxOffers || _work >= kMaxWork || candidate == _word) return;
  const std::size_t longer = std::max(candidate.size(), _word.size());
  // Two words are at least as many edits apart as their lengths differ, so this rejects hopeless
  // ones without spending work.
  if (longer - std::min(candidate.size(), _word.size()) >= _best) return;
  // Charged before comparing, by the width of the band: two 8-byte words with _best at 3 cost 8 *
  // 7 = 56.
  _work += std::min(candidate.size(), _word.size()) * (2 * _best + 1);
  // Only a strictly smaller distance is asked for, so the first of equally near words stays.
  // Identical words have already returned, which keeps _best at 1 or more and the subtraction from
  // wrapping.
  if (const auto distance = BandedDistance(_word, candidate, _best - 1)) {
    _best = *distance;
    _nearest = candidate;
  }
}

std::string Nearest::Hint() const {
  return _nearest.empty() ? "" : " (did you mean '" + Echoed(_nearest) + "'?)";
}

std::string Printable(std::string_view text, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 characters whole even when they are
    // split between two writes.
    if ((byte >= 0x20 && byte != 0x7F) || (keepLineBreaks && c == '\n')) {
      out += c;
      continue;
    }
    AppendControlEscape(out, byte);
  }
  return out;
}

// The buffer sets up no storage of its own, so single characters arrive here and take the same
// path as longer text.
PrintableStream::Buffer::int_type PrintableStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

std::streamsize PrintableStream::Buffer::xsputn(const char* text, std::streamsize count) {
  _target << Printable(std::string_view(text, static_cast<std::size_t>(count)), true);
  // Reports the characters taken in, not the longer escaped length, as the calling stream compares
  // this with what it passed.
  return _target ? count : 0;
}

int PrintableStream::Buffer::sync() { return _target.flush() ? 0 : -1; }

}  // namespace ghostinghost
