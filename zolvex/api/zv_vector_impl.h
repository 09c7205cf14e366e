#pragma once

// Library side of common::ZvVector: the storage and the adapter that hands a
// standard vector out without copying its elements.

#include <cstddef>
#include <utility>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/zv_vector.h"

namespace zolvex::common {

template <typename T>
class ZvVectorImpl {
 public:
  ZvVectorImpl() = default;
  explicit ZvVectorImpl(std::vector<T>&& elements) : elements_(std::move(elements)) {}

  T& at(std::size_t index) {
    if (index >= elements_.size()) {
      throw ZvException("invalid vector<T> subscript", ZV_STATUS_INVALID_ARGUMENT);
    }
    return elements_[index];
  }
  void push_back(const T& value) { elements_.push_back(value); }
  void push_back(T&& value) { elements_.push_back(std::move(value)); }
  std::vector<T>& elements() { return elements_; }

 private:
  std::vector<T> elements_;
};

template <typename T>
class ZvVectorAdapter : public ZvVector<T> {
 public:
  // Takes the elements over; the standard vector is left empty.
  explicit ZvVectorAdapter(std::vector<T>&& elements) {
    this->impl_ = std::make_shared<ZvVectorImpl<T>>(std::move(elements));
    this->elements_ = &this->impl_->elements();
  }
};

// The elements behind any vector, for library code: ZvVector<double> exports
// no size() or const begin() of its own. Null for a moved-from vector.
template <typename T>
class ZvVectorAccess : public ZvVector<T> {
 public:
  static const std::vector<T>* elements(const ZvVector<T>& vector) { return vector.*(&ZvVectorAccess::elements_); }
};

// A result getter's vector: takes the elements over without copying them.
template <typename T>
ZvVector<T> hand_out(std::vector<T>&& elements) {
  return ZvVector<T>(ZvVectorAdapter<T>(std::move(elements)));
}

}  // namespace zolvex::common
