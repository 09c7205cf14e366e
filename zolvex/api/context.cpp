/*
 * Public context handle over a core Context created from an empty string; its only other operation
 * is redirecting the log to a file. Construction and set_logger_file translate failures like the
 * other classes, but they pass LogFailure::kNo. Their errors are therefore thrown without writing
 * an error log line.
 */
#include "zolvex/context.h"

#include "zolvex/api/class_interface.h"
#include "zolvex/core/context.h"

namespace zolvex {

class ZolvexContext::ZolvexContextImpl {
 public:
  ZolvexContextImpl() : context_(Context::create_context("")) {}
  Context& context() { return *context_; }

 private:
  std::shared_ptr<Context> context_;
};

ZolvexContext::ZolvexContext() {
  api::trace("ZolvexContext::ZolvexContext");
  // The trace line is written before the implementation is built, so it appears even when creation
  // throws.
  impl_ = api::translate_failures("Failed to create context with status: ", "Failed to create context",
                                  api::LogFailure::kNo, [] { return std::make_unique<ZolvexContextImpl>(); });
}

ZolvexContext::ZolvexContext(ZolvexContext&& other) : impl_(std::move(other.impl_)) {
  api::trace("ZolvexContext::ZolvexContext(ZolvexContext&& other)");
}

ZolvexContext& ZolvexContext::operator=(ZolvexContext&& other) {
  api::trace("ZolvexContext::operator=");
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ZolvexContext::~ZolvexContext() { api::trace("ZolvexContext::~ZolvexContext"); }

void ZolvexContext::set_logger_file(const char* path) {
  api::trace("ZolvexContext::set_logger_file");
  // A moved-from context is refused before the core call. path is passed on unchecked, so a null
  // path is handled by the core context.
  ZolvexContextImpl& impl = api::checked_impl(impl_);
  api::translate_failures("Failed to set logger with status: ", "Failed to set logger", api::LogFailure::kNo,
                          [&] { impl.context().set_logger_file(path); });
}

}  // namespace zolvex
