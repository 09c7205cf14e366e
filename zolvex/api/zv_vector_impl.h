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

}  // namespace zolvex::common
