#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "zolvex/core/types.h"

namespace zolvex {
class DataRecord;
}

namespace zolvex::math_utils {

// The k points nearest to the points' mean, nearest first. Sorts the
// caller's vector in place (ties in no fixed order). k above the count gives
// every point. Empty input: status 3 "Can't divide by 0.".
std::vector<ZvPoint2d_struct> calculate_geometric_median(std::vector<ZvPoint2d_struct>& points, std::size_t k);
// The same over the records' gaze estimates of one face; a record without
// that estimate fails as DataRecord::get_estimation does.
std::vector<std::shared_ptr<DataRecord>> calculate_geometric_median(std::vector<std::shared_ptr<DataRecord>>& records,
                                                                    std::size_t k, unsigned faceId);

double euclidean_distance(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b);

// The element a sort by (x, y) puts at index n / 2; empty input: status 3.
ZvPoint2d_struct median(const std::vector<ZvPoint2d_struct>& points);

// Population standard deviation per column; empty below 2 samples.
template <typename T>
std::vector<T> calculate_window_std(std::vector<std::vector<T>>& window);
// Sample standard deviation; 0 for fewer than 2 values.
template <typename T>
T standard_deviation(std::vector<T>& values);

// Euclidean norm.
template <typename T>
T get_mold(const std::vector<T>& values);
// Vectors of different lengths: status 4. A zero vector gives NaN.
template <typename T>
T get_cosine_similarity(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
T get_cosine_distance(const std::vector<T>& a, const std::vector<T>& b);

extern template std::vector<double> calculate_window_std<double>(std::vector<std::vector<double>>&);
extern template double standard_deviation<double>(std::vector<double>&);
extern template float get_mold<float>(const std::vector<float>&);
extern template float get_cosine_similarity<float>(const std::vector<float>&, const std::vector<float>&);
extern template float get_cosine_distance<float>(const std::vector<float>&, const std::vector<float>&);

}  // namespace zolvex::math_utils
