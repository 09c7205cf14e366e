#pragma once

// The q-quantile (0..1) of a list, interpolated between neighbours as the
// report tools print their medians and 90th percentiles; NaN when empty.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tarsin::tools {

inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace tarsin::tools
