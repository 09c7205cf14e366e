#include "common/exception.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <glm/geometric.hpp>

#include "common/logging.h"

namespace tarsin {

namespace {
const char* OrUnknown(const char* s) { return s ? s : "?"; }

// Source names in messages start at the source tree's root. The compiler
// names files as the build gave them (the compiler cache turns them into
// paths relative to the build folder, "../common/..."); every file of one
// build has the same prefix as this one.
const char* InSourceTree(const char* file) {
  if (file == nullptr) {
    return nullptr;
  }
  constexpr std::string_view self = __FILE__;
  constexpr std::string_view tail = "common/exception.cpp";
  if (self.size() < tail.size() || self.substr(self.size() - tail.size()) != tail) {
    return file;
  }
  const std::string_view root = self.substr(0, self.size() - tail.size());
  return std::string_view(file).substr(0, root.size()) == root ? file + root.size() : file;
}
}  // namespace

Exception::Exception(const std::string& message, SourceLocation location)
    : text_(location.function ? fmt::format("{} in {} {}:{}", message, location.function,
                                            OrUnknown(InSourceTree(location.file)), location.line)
                              : message) {}

Exception::Exception(std::string message) : text_(std::move(message)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return text_.c_str(); }

namespace detail {

std::string_view QualifiedFunctionName(std::string_view pretty) noexcept {
  // Cut the argument list: scanning back from the end, the '(' that closes
  // the depth opened by the last ')' starts the parameters.
  size_t end = pretty.size();
  int depth = 0;
  for (size_t i = pretty.size(); i-- > 0;) {
    const char c = pretty[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      if (--depth == 0) {
        end = i;
        break;
      }
    }
  }
  std::string_view head = pretty.substr(0, end);
  // Cut the return type: the last blank outside template brackets.
  depth = 0;
  for (size_t i = head.size(); i-- > 0;) {
    const char c = head[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      return head.substr(i + 1);
    }
  }
  return head;
}

const char* InternFunctionName(std::string_view pretty) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;
  const std::string_view name = QualifiedFunctionName(pretty);
  std::lock_guard lock(mutex);
  auto it = names.find(name);
  if (it == names.end()) {
    it = names.emplace(name).first;
  }
  return it->c_str();
}

}  // namespace detail

glm::mat3 GetRotationMatFromRodriguesNotation(const glm::vec3& r) {
  glm::mat3 identity(1.0f);
  constexpr float kThreshold = 1e-6f;
  if (std::fabs(r.x) < kThreshold && std::fabs(r.y) < kThreshold && std::fabs(r.z) < kThreshold) {
    return identity;
  }
  const float m = glm::length(r);
  const glm::vec3 k = r / m;
  const float theta = -m * 0.017453292f;
  // glm is column-major: K[col][row]. K rows: (0,-kz,ky), (kz,0,-kx), (-ky,kx,0).
  glm::mat3 K(0.0f);
  K[1][0] = -k.z;
  K[2][0] = k.y;
  K[0][1] = k.z;
  K[2][1] = -k.x;
  K[0][2] = -k.y;
  K[1][2] = k.x;
  return identity + std::sin(theta) * K + (1.0f - std::cos(theta)) * (K * K);
}

bool epsilonEqual(const glm::mat3& a, const glm::mat3& b, float tolerance) {
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) {
      if (!(std::fabs(a[c][r] - b[c][r]) < tolerance)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tarsin

void tarsinAssert(const char* file, int line, const char* function, const char* message) {
  tarsin::log::Critical("Assertion failed in {} at {}:{} - {}", tarsin::OrUnknown(function),
                        tarsin::OrUnknown(tarsin::InSourceTree(file)), line, tarsin::OrUnknown(message));
  if (auto logger = tarsin::log::Default()) {
    logger->flush();
  }
  std::abort();
}
