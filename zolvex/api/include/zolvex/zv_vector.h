#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "zolvex/image.h"
#include "zolvex/zv_export.h"
#include "zolvex/zv_types.h"

namespace zolvex::common {

template <typename T>
class ZvVectorImpl;  // the storage; defined inside the library only

// The container of the class interface. Its storage is allocated and freed
// only inside libzolvex: every member is defined there, never inline here.
//
// Copies share one storage (a change through one is seen through all);
// moves take it over. The share count is atomic, so vectors sharing a
// storage may live on different threads; the elements are not guarded.
// A moved-from vector reads as empty.
template <typename T>
class ZV_API ZvVector {
 public:
  ZvVector();
  // n value-initialised elements.
  explicit ZvVector(std::size_t n);
  // A copy of n elements from data.
  ZvVector(const T* data, std::size_t n);
  ZvVector(const ZvVector& other);
  ZvVector(ZvVector&& other) noexcept;
  ZvVector& operator=(const ZvVector& other);
  ZvVector& operator=(ZvVector&& other) noexcept;
  virtual ~ZvVector();

  // Both check the index: ZvException "invalid vector<T> subscript", status 3.
  T& operator[](std::size_t index);
  const T& operator[](std::size_t index) const;
  T& at(std::size_t index);
  const T& at(std::size_t index) const;

  // Null for an empty vector, so a loop from begin to end runs zero times.
  T* begin();
  T* end();
  const T* begin() const;
  const T* end() const;

  void push_back(const T& value);
  void push_back(T&& value);
  std::size_t size() const;

 protected:
  std::vector<T>* elements_;
  std::shared_ptr<ZvVectorImpl<T>> impl_;
};

// Instantiated in the library; clients never instantiate members themselves.
// ZvVector<double> exists only with its size constructor, move constructor,
// destructor and begin.
extern template class ZvVector<int>;
extern template class ZvVector<unsigned int>;
extern template class ZvVector<float>;
extern template class ZvVector<ZvPoint2d_struct>;
extern template class ZvVector<ZvPoint3d_struct>;
extern template class ZvVector<Image>;
extern template class ZvVector<ZvVector<ZvPoint2d_struct>>;
extern template class ZvVector<ZvVector<Image>>;

}  // namespace zolvex::common
