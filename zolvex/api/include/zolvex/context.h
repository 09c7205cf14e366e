#pragma once

#include <memory>

#include "zolvex/zv_export.h"

namespace zolvex {

// The first object of the class interface: it sets up the library's logging.
// Every detector takes one by reference.
//
// Rules shared by every class of this interface: the object owns a private
// implementation, is move-only, writes one trace line per call to the
// library's logger and reports failures as zolvex::exception::ZvException
// with a per-call prefix. A moved-from object may only be destroyed or
// assigned to; any other call throws ZvException with status 2.
class ZV_API ZolvexContext {
 public:
  // Failure: "Failed to create context with status: <why>".
  ZolvexContext();
  ZolvexContext(ZolvexContext&& other);
  ZolvexContext& operator=(ZolvexContext&& other);
  ZolvexContext(const ZolvexContext&) = delete;
  ZolvexContext& operator=(const ZolvexContext&) = delete;
  ~ZolvexContext();

  // From now on the library logs to this file, appending. Once per process:
  // a second call throws with status 6 and the first file stays in use.
  // Null path: status 3.
  void set_logger_file(const char* path);

 protected:
  class ZV_LOCAL ZolvexContextImpl;
  std::unique_ptr<ZolvexContextImpl> impl_;
};

}  // namespace zolvex
