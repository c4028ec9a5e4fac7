#pragma once
// Small text helpers that the command line, the scene file and the commands
// share: integers in decimal or hex, host statuses by name or value.

#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "VELRuntime.h"

namespace ghostinghost {

// A decimal or 0x-hex integer (a leading '-' for decimal) within [min, max];
// nothing when the text is not such a number.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);

// A 32-bit value: a signed decimal, or hex up to 0xFFFFFFFF taken as its bits
// (so 0x80004005 is E_FAIL).
std::optional<std::int32_t> ParseInt32Bits(std::string_view text);

// A status by name (S_OK, S_FALSE, E_FAIL, E_NOTIMPL, E_NOINTERFACE,
// E_OUTOFMEMORY, E_INVALIDARG) or as ParseInt32Bits reads it.
std::optional<HRESULT> ParseStatus(std::string_view text);

// "0x80004005 E_FAIL", "0x00000000 S_OK", "0x8007000E".
std::string DescribeStatus(HRESULT status);
std::string HexStatus(HRESULT status);
// "S_OK", "S_FALSE", "E_FAIL" or "".
const char* StatusName(HRESULT status);

// Splits on spaces, tabs and commas, dropping empty pieces. A word that
// starts with '"' runs to the next '"' and keeps its spaces and commas, \"
// and \\ standing for " and \ in it: names read from CAD files have them.
std::vector<std::string> SplitWords(std::string_view text);
// The word that SplitWords reads back as `word`: quoted when it must be.
std::string QuotedWord(const std::string& word);
// The line without its comment: '#' at its start or after a space or tab,
// outside quotes, to the end ("ghost ref:bolt#2  # the second bolt").
std::string_view WithoutComment(std::string_view line);
std::string_view Trim(std::string_view text);
// A text file as an editor may save it: without its UTF-8 byte-order mark,
// which is no part of the text; and whether it is UTF-16 (a mark of it at
// the start), which is read as no scene file or script.
std::string_view WithoutByteOrderMark(std::string_view text);
bool StartsAsUtf16(std::string_view text);

// Characters (UTF-8 code points) of the text: continuation bytes do not count.
std::size_t CodePoints(std::string_view text);
// A control character (below U+0020, or U+007F) as a person can read it,
// "\x1b", so that a name read from a file never reaches a terminal raw; a
// line break stays one when `keepLineBreaks`.
std::string Printable(std::string_view text, bool keepLineBreaks = false);
// The text's first `count` characters, never cut inside one.
std::string_view FirstCodePoints(std::string_view text, std::size_t count);

// A name or word echoed in a message: whole up to kEchoedCharacters
// characters, else its first ones and how much was cut ("bolt_…" + " (and
// 15728640 more characters)"), so that one line stays one a person reads.
inline constexpr std::size_t kEchoedCharacters = 200;
std::string Echoed(std::string_view text);

// "Did you mean": of the words offered, the one nearest to `word` by edit
// distance, when it is near enough to be a slip (one edit for every three
// characters, at least one and at most three). Only the first kMaxOffers
// words are weighed, and at most kMaxWork characters compared over all of
// them (a distance is worked out in a band around the diagonal, as wide as
// the limit, and given up as soon as it is too far), so that a typing error
// in a scene of millions, or of long names, costs little.
class Nearest {
 public:
  static constexpr std::size_t kMaxOffers = 100'000;
  static constexpr std::size_t kMaxWork = 50'000'000;
  explicit Nearest(std::string_view word);
  void Offer(std::string_view candidate);
  // " (did you mean 'x'?)", or "" when nothing was near.
  std::string Hint() const;

 private:
  std::string _word;
  std::size_t _limit;
  std::size_t _offers = 0;
  std::size_t _work = 0;
  std::size_t _best;
  std::string _nearest;
};

// A stream that writes to another through Printable, line breaks kept: the
// text output of a run.
class PrintableStream : public std::ostream {
 public:
  explicit PrintableStream(std::ostream& target) : std::ostream(&_buffer), _buffer(target) {}

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::ostream& target) : _target(target) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

   private:
    std::ostream& _target;
  };
  Buffer _buffer;
};

}  // namespace ghostinghost
