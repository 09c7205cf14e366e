/*
 * Numeric helpers for gaze and feature code: selecting the points or records nearest their mean, a
 * lexicographic middle element, per-column and sample standard deviations, and vector norm and
 * cosine measures. No function keeps state, and only the two nearest-to-mean selectors change
 * their argument, by reordering the caller's vector. The templates exist only for the types
 * instantiated at the end.
 */
#include "zolvex/core/math_utils.h"

#include <algorithm>
#include <cmath>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"

namespace zolvex::math_utils {

// Returns the points nearest the arithmetic mean; it does not iterate towards a true geometric
// median. Example: (0,0), (2,0) and (10,0) have mean (4,0) and distances 4, 2 and 6. The vector
// becomes (2,0), (0,0), (10,0), and k = 2 returns the first two. k = 0 returns an empty vector.
std::vector<ZvPoint2d_struct> calculate_geometric_median(std::vector<ZvPoint2d_struct>& points, std::size_t k) {
  if (points.empty()) {
    throw ZvException("Can't divide by 0.", ZV_STATUS_INVALID_ARGUMENT);
  }
  ZvPoint2d_struct mean{0.0, 0.0};
  for (const auto& p : points) {
    mean.x += p.x;
    mean.y += p.y;
  }
  mean.x /= static_cast<double>(points.size());
  mean.y /= static_cast<double>(points.size());
  std::sort(points.begin(), points.end(), [&](const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) {
    return euclidean_distance(a, mean) < euclidean_distance(b, mean);
  });
  return {points.begin(), points.begin() + static_cast<std::ptrdiff_t>(std::min(k, points.size()))};
}

// All estimates are collected, summed and sorted before the records are written back in the new
// order. A null record or a failing get_estimation therefore leaves the caller's vector as it was.
std::vector<std::shared_ptr<DataRecord>> calculate_geometric_median(std::vector<std::shared_ptr<DataRecord>>& records,
                                                                    std::size_t k, unsigned faceId) {
  if (records.empty()) {
    throw ZvException("Failed to calculate geometric median. Invalid number of records.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Read each estimate once: the records may change under other threads.
  std::vector<std::pair<ZvPoint2d_struct, std::shared_ptr<DataRecord>>> entries;
  entries.reserve(records.size());
  ZvPoint2d_struct mean{0.0, 0.0};
  for (const auto& record : records) {
    if (!record) {
      throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
    }
    const ZvPoint2d_struct estimate = record->get_estimation(faceId);
    mean.x += estimate.x;
    mean.y += estimate.y;
    entries.emplace_back(estimate, record);
  }
  mean.x /= static_cast<double>(records.size());
  mean.y /= static_cast<double>(records.size());
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return euclidean_distance(a.first, mean) < euclidean_distance(b.first, mean);
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    records[i] = entries[i].second;
  }
  return {records.begin(), records.begin() + static_cast<std::ptrdiff_t>(std::min(k, records.size()))};
}

double euclidean_distance(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Returns an actual input point, not per-axis medians. Example: (3,1), (1,5) and (2,0) ordered by
// x are (1,5), (2,0), (3,1), so index 1 gives (2,0). For four points index 2 is returned, the
// upper of the two middle ones.
ZvPoint2d_struct median(const std::vector<ZvPoint2d_struct>& points) {
  if (points.empty()) {
    throw ZvException("Can't calculate the median of no points.", ZV_STATUS_INVALID_ARGUMENT);
  }
  std::vector<ZvPoint2d_struct> copy = points;
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
  std::nth_element(copy.begin(), middle, copy.end(), [](const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  return *middle;
}

template <typename T>
std::vector<T> calculate_window_std(std::vector<std::vector<T>>& window) {
  if (window.size() < 2) {
    return {};
  }
  // The column count comes from the first sample. Shorter samples throw, and extra values in
  // longer ones are ignored.
  const std::size_t columns = window.front().size();
  for (const auto& sample : window) {
    if (sample.size() < columns) {
      throw ZvException("Size mismatch", ZV_STATUS_SIZE_MISMATCH);
    }
  }
  const T n = static_cast<T>(window.size());
  std::vector<T> result(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    T sum = 0;
    for (const auto& sample : window) {
      sum += sample[c];
    }
    const T mean = sum / n;
    T squares = 0;
    for (const auto& sample : window) {
      squares += (sample[c] - mean) * (sample[c] - mean);
    }
    // Divides by n: column values 1 and 3 give mean 2, squares 2 and sqrt(2 / 2) = 1.
    result[c] = std::sqrt(squares / n);
  }
  return result;
}

template <typename T>
T standard_deviation(std::vector<T>& values) {
  if (values.size() < 2) {
    return 0;
  }
  T sum = 0;
  for (T v : values) {
    sum += v;
  }
  const T mean = sum / static_cast<T>(values.size());
  T squares = 0;
  for (T v : values) {
    squares += (v - mean) * (v - mean);
  }
  // Divides by n - 1, so the same values 1 and 3 give sqrt(2 / 1) ≈ 1.414 here.
  return std::sqrt(squares / static_cast<T>(values.size() - 1));
}

template <typename T>
T get_mold(const std::vector<T>& values) {
  double sum = 0.0;
  for (T v : values) {
    const T square = v * v;  // squared in the element type, summed in double
    sum += square;
  }
  // An empty vector gives 0.
  return static_cast<T>(std::sqrt(sum));
}

template <typename T>
T get_cosine_similarity(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    throw ZvException("Size mismatch", ZV_STATUS_SIZE_MISMATCH);
  }
  double dot = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const T product = a[i] * b[i];
    dot += product;
  }
  const T norms = get_mold(a) * get_mold(b);
  // Example: (1,0) and (1,1) give dot 1 over norms 1 × 1.414, about 0.707. Empty vectors pass the
  // size check and give 0 / 0.
  return static_cast<T>(dot / norms);
}

template <typename T>
T get_cosine_distance(const std::vector<T>& a, const std::vector<T>& b) {
  // Parallel vectors give 0, orthogonal ones 1 and opposite ones 2.
  return static_cast<T>(1.0f - get_cosine_similarity(a, b));
}

// The header's extern declarations make other units use these instances. An element type not
// listed here needs its own line.
template std::vector<double> calculate_window_std<double>(std::vector<std::vector<double>>&);
template double standard_deviation<double>(std::vector<double>&);
template float get_mold<float>(const std::vector<float>&);
template float get_cosine_similarity<float>(const std::vector<float>&, const std::vector<float>&);
template float get_cosine_distance<float>(const std::vector<float>&, const std::vector<float>&);

}  // namespace zolvex::math_utils
