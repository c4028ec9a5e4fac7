#pragma once
// The edit distance of two words when it is small: insertions, deletions,
// substitutions and a swap of two neighbours ("gohst") count one each.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ghostinghost {

// The distance of `a` and `b` when it is at most `limit`, else nothing.
// Only the band of cells within `limit` of the diagonal is worked out, and
// the work stops as soon as the distance must exceed the limit: at most
// (2 * limit + 1) * min(|a|, |b|) cells, whatever the lengths.
std::optional<std::size_t> BandedDistance(std::string_view a, std::string_view b,
                                          std::size_t limit);

}  // namespace ghostinghost
