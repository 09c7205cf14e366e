/*
 * Implements the exported common::ZvVector template over a shared ZvVectorImpl. Each vector holds
 * a shared_ptr to the storage and a raw pointer to the std::vector inside it, and every accessor
 * goes through that pointer. Copies share the storage rather than the elements, so a push_back
 * through one copy is seen by every other copy. A move leaves its source with both pointers null,
 * which the accessors treat as empty or out of range. The explicit instantiations at the end
 * decide which element types and members this library defines.
 */
#include "zolvex/zv_vector.h"

#include "zolvex/api/zv_vector_impl.h"

namespace zolvex::common {

namespace {
template <typename T>
T& element(std::vector<T>* elements, std::size_t index) {
  // A moved-from vector and an out-of-range index both throw with status invalid-argument. For
  // example, index 3 of a three-element vector throws.
  if (elements == nullptr || index >= elements->size()) {
    throw ZvException("invalid vector<T> subscript", ZV_STATUS_INVALID_ARGUMENT);
  }
  return (*elements)[index];
}

// Null for no elements, never a pointer into unallocated storage.
template <typename T>
T* first(std::vector<T>* elements) {
  return elements == nullptr || elements->empty() ? nullptr : elements->data();
}
template <typename T>
T* past_last(std::vector<T>* elements) {
  return elements == nullptr || elements->empty() ? nullptr : elements->data() + elements->size();
}
}  // namespace

template <typename T>
ZvVector<T>::ZvVector() : impl_(std::make_shared<ZvVectorImpl<T>>()) {
  // The pointer targets the std::vector object, not its buffer, so it stays valid when push_back
  // reallocates.
  elements_ = &impl_->elements();
}

template <typename T>
ZvVector<T>::ZvVector(std::size_t n) : impl_(std::make_shared<ZvVectorImpl<T>>(std::vector<T>(n))) {
  elements_ = &impl_->elements();
}

template <typename T>
ZvVector<T>::ZvVector(const T* data, std::size_t n)
    : impl_(std::make_shared<ZvVectorImpl<T>>(n == 0 ? std::vector<T>() : std::vector<T>(data, data + n))) {
  elements_ = &impl_->elements();
}

template <typename T>
ZvVector<T>::ZvVector(const ZvVector& other) : elements_(other.elements_), impl_(other.impl_) {}

template <typename T>
ZvVector<T>::ZvVector(ZvVector&& other) noexcept
    : elements_(std::exchange(other.elements_, nullptr)), impl_(std::move(other.impl_)) {}

template <typename T>
ZvVector<T>& ZvVector<T>::operator=(const ZvVector& other) {
  impl_ = other.impl_;  // a self-assignment keeps the share
  elements_ = other.elements_;
  return *this;
}

template <typename T>
ZvVector<T>& ZvVector<T>::operator=(ZvVector&& other) noexcept {
  // The guard keeps a self-move from emptying the vector.
  if (this != &other) {
    impl_ = std::move(other.impl_);
    elements_ = std::exchange(other.elements_, nullptr);
  }
  return *this;
}

template <typename T>
ZvVector<T>::~ZvVector() {}

template <typename T>
T& ZvVector<T>::operator[](std::size_t index) {
  return element(elements_, index);
}
template <typename T>
const T& ZvVector<T>::operator[](std::size_t index) const {
  return element(elements_, index);
}
template <typename T>
T& ZvVector<T>::at(std::size_t index) {
  return element(elements_, index);
}
template <typename T>
const T& ZvVector<T>::at(std::size_t index) const {
  return element(elements_, index);
}

template <typename T>
T* ZvVector<T>::begin() {
  return first(elements_);
}
template <typename T>
T* ZvVector<T>::end() {
  return past_last(elements_);
}
template <typename T>
const T* ZvVector<T>::begin() const {
  return first(elements_);
}
template <typename T>
const T* ZvVector<T>::end() const {
  return past_last(elements_);
}

template <typename T>
void ZvVector<T>::push_back(const T& value) {
  if (!impl_) {  // moved from: start a storage of its own
    impl_ = std::make_shared<ZvVectorImpl<T>>();
    elements_ = &impl_->elements();
  }
  impl_->push_back(value);
}
template <typename T>
void ZvVector<T>::push_back(T&& value) {
  if (!impl_) {
    impl_ = std::make_shared<ZvVectorImpl<T>>();
    elements_ = &impl_->elements();
  }
  impl_->push_back(std::move(value));
}

template <typename T>
std::size_t ZvVector<T>::size() const {
  // A moved-from vector reports 0.
  return elements_ == nullptr ? 0 : elements_->size();
}

template class ZvVector<int>;
template class ZvVector<unsigned int>;
template class ZvVector<float>;
template class ZvVector<ZvPoint2d_struct>;
template class ZvVector<ZvPoint3d_struct>;
template class ZvVector<Image>;
template class ZvVector<ZvVector<ZvPoint2d_struct>>;
template class ZvVector<ZvVector<Image>>;

// For double, only these four members are defined here, not the whole class.
template ZvVector<double>::ZvVector(std::size_t);
template ZvVector<double>::ZvVector(ZvVector&&) noexcept;
template ZvVector<double>::~ZvVector();
template double* ZvVector<double>::begin();

// Pins the exported object at 32 bytes, so any change to its members shows up at build time.
static_assert(sizeof(ZvVector<int>) == 32, "vptr, element pointer, shared storage");

}  // namespace zolvex::common
