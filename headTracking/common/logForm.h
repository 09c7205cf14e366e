#pragma once

// Log forms of the glm types the engine's records carry: a vec3 prints as
// "{x, y, z}" with %g-style numbers, a 3x3 matrix as its three stored
// columns in order.

#include <fmt/format.h>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

namespace tarsin::detail {

// Base for formatters that take no format options.
struct PlainFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') {
      throw fmt::format_error("this type takes no format options");
    }
    return it;
  }
};

}  // namespace tarsin::detail

template <>
struct fmt::formatter<glm::vec3> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const glm::vec3& v, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{{:g}, {:g}, {:g}}}", v.x, v.y, v.z);
  }
};

template <>
struct fmt::formatter<glm::mat3> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const glm::mat3& m, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{{}, {}, {}}}", m[0], m[1], m[2]);
  }
};
