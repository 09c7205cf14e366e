// The tracking service program. Without an argument it runs as an installed
// service; see PrintUsage for the commands.

#include <memory>

#include "headTracking/service/server/program.h"
#include "headTracking/service/server/serviceController.h"

int main(int argc, char** argv) {
  using tarsin::head::service::HeadTrackingService;
  return tarsin::head::service::RunProgram(argc, argv, [] { return std::make_unique<HeadTrackingService>(); });
}
