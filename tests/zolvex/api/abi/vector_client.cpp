// A client of the shared vector, compiled against the public headers only
// and with optimisation: none of the vector's code may end up in here.

#include <zolvex/zolvex.h>

using zolvex::Image;
using zolvex::common::ZvVector;

int use_vectors() {
  ZvVector<int> numbers(3);
  numbers.push_back(4);
  numbers[0] = 1;
  int sum = numbers.at(3);
  for (int n : numbers) sum += n;
  ZvVector<int> shared = numbers;
  ZvVector<int> moved(static_cast<ZvVector<int>&&>(shared));
  shared = moved;

  ZvVector<Image> images(1);
  images.push_back(Image{});
  ZvVector<ZvVector<ZvPoint2d_struct>> nested;
  nested.push_back(ZvVector<ZvPoint2d_struct>(2));
  ZvVector<double> values(2);
  ZvVector<double> taken(static_cast<ZvVector<double>&&>(values));
  return sum + static_cast<int>(images.size() + nested[0].size()) + static_cast<int>(*taken.begin());
}
