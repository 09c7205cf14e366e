/*
 * Maps each data message type to its text name; the return after the switch covers codes cast in
 * from outside the enum.
 */
#include "headTracking/service/proto/messageTypes.h"

namespace tarsin::head::service::proto {

std::string_view DataMessageTypeToString(DataMessageType type) noexcept {
  switch (type) {
    case DataMessageType::Frame:
      return "frame";
    case DataMessageType::Error:
      return "error";
    case DataMessageType::FaceDetectorBackend:
      return "faceDetectorBackend";
  }
  return "unknown";
}

}  // namespace tarsin::head::service::proto
