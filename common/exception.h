#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

#include "common/tarsinExport.h"

namespace tarsin {

struct SourceLocation {
  const char* file = nullptr;
  int32_t line = 0;
  const char* function = nullptr;  // fully qualified name; may be null
};

// The one exception type of the service program and the plug-in. Its text
// names where it was thrown when the location has a function.
class TARSIN_API Exception : public std::exception {
 public:
  Exception(const std::string& message, SourceLocation location);
  explicit Exception(std::string message);
  ~Exception() override;

  const char* what() const noexcept override;

 private:
  std::string text_;
};

namespace detail {
// "ret ns::Class::Method(args) const" -> "ns::Class::Method"
std::string_view QualifiedFunctionName(std::string_view prettyFunction) noexcept;

// Keeps one interned copy per distinct name, so a SourceLocation can point at it.
TARSIN_API const char* InternFunctionName(std::string_view prettyFunction);
}  // namespace detail

// Rotation matrix of a rotation vector whose length is read as degrees; the
// rotation turns by the negative of that angle about the vector's axis.
// Components that are all below 1e-6 in magnitude give the identity.
TARSIN_API glm::mat3 GetRotationMatFromRodriguesNotation(const glm::vec3& r);

// True when every element differs by strictly less than `tolerance`.
TARSIN_API bool epsilonEqual(const glm::mat3& a, const glm::mat3& b, float tolerance);

}  // namespace tarsin

// Logs one critical line and aborts; never returns.
[[noreturn]] TARSIN_API void tarsinAssert(const char* file, int line, const char* function,
                                        const char* message);

#define TARSIN_SOURCE_LOCATION \
  (::tarsin::SourceLocation{__FILE__, __LINE__, ::tarsin::detail::InternFunctionName(__PRETTY_FUNCTION__)})

// Throws ExceptionType(message, location-of-this-line).
#define TARSIN_THROW(ExceptionType, message) throw ExceptionType((message), TARSIN_SOURCE_LOCATION)

#define TARSIN_ASSERT(condition, message)                                    \
  do {                                                                       \
    if (!(condition)) {                                                      \
      ::tarsinAssert(__FILE__, __LINE__, __PRETTY_FUNCTION__, (message));    \
    }                                                                        \
  } while (0)
