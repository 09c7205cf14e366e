#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "zolvex/zv_exception.h"

namespace zolvex {

// What a boundary reports for the exception in flight.
struct Failure {
  ZvStatus_enum status;
  std::string message;
};

// Call only inside a catch block. ZvException keeps its status and text,
// std::bad_alloc becomes status 2, any other exception status 6.
Failure translate_current_exception() noexcept;

// Checked lookups that fail with the texts callers and tests rely on.
template <typename Map, typename Key>
auto& map_at(Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) {
    throw std::out_of_range("invalid map<K, T> key");
  }
  return it->second;
}

template <typename Vector>
auto& vector_at(Vector& vector, std::size_t index) {
  if (index >= vector.size()) {
    throw std::out_of_range("invalid vector<T> subscript");
  }
  return vector[index];
}

}  // namespace zolvex
