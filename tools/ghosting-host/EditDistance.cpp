#include "EditDistance.h"

#include <algorithm>
#include <vector>

namespace ghostinghost {

std::optional<std::size_t> BandedDistance(std::string_view a, std::string_view b,
                                          std::size_t limit) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if ((n > m ? n - m : m - n) > limit) return std::nullopt;
  // Row i holds the cells j = i - limit ... i + limit at j - i + limit;
  // a cell outside the band, or beyond the words, is "too far".
  const std::size_t width = 2 * limit + 1;
  const std::size_t far = limit + 1;
  std::vector<std::size_t> before(width, far), previous(width, far), row(width, far);
  for (std::size_t j = 0; j <= std::min(m, limit); ++j) row[j + limit] = j;
  std::size_t previousBest = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    before.swap(previous);
    previous.swap(row);
    std::fill(row.begin(), row.end(), far);
    std::size_t rowBest = far;
    const std::size_t first = i > limit ? i - limit : 0;
    const std::size_t last = std::min(m, i + limit);
    for (std::size_t j = first; j <= last; ++j) {
      const std::size_t d = j + limit - i;
      std::size_t cell = far;
      if (j == 0) {
        cell = i;
      } else {
        if (d + 1 < width) cell = std::min(cell, previous[d + 1] + 1);  // (i-1, j)
        if (d > 0) cell = std::min(cell, row[d - 1] + 1);               // (i, j-1)
        cell = std::min(cell, previous[d] + (a[i - 1] == b[j - 1] ? 0 : 1));
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          cell = std::min(cell, before[d] + 1);
      }
      row[d] = std::min(cell, far);
      rowBest = std::min(rowBest, row[d]);
    }
    // A swap reaches back two rows: two rows too far end it.
    if (rowBest > limit && previousBest > limit) return std::nullopt;
    previousBest = rowBest;
  }
  const std::size_t distance = row[m + limit - n];
  if (distance > limit) return std::nullopt;
  return distance;
}

}  // namespace ghostinghost
