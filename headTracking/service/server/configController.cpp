#include "headTracking/service/server/configController.h"

#include <exception>

#include "common/exception.h"
#include "common/logging.h"

namespace tarsin::head {

ConfigController::ConfigController(EngineController& engineController)
    : engineController_(engineController), requestSocket_(engineController.CreateRequestSocket()) {
  try {
    configService_ = CreateConfigService();
  } catch (const std::exception& e) {
    log::Error("Failed to create config service: {}. Falling back to default configuration.", e.what());
    SetDefaultConfiguration();
    RequestUpdate();
  }
}

ConfigController::~ConfigController() {
  configService_.reset();
  requestSocket_.close();
}

std::unique_ptr<ConfigService> ConfigController::CreateConfigService() {
  // The text is the one clients and logs have always seen, platform name included.
  TARSIN_THROW(Exception, "Config service on windows is not yet implemented");
}

void ConfigController::SetDefaultConfiguration() {
  configuration_ = EngineConfiguration{};
  // The detector plug-in loads only when the first client makes tracking start.
  configuration_.initializeFaceDetectorLazily = true;
}

void ConfigController::RequestUpdate() {
  log::Trace("[ConfigController] RequestUpdate");
  EngineController::RequestUpdateConfig(requestSocket_, configuration_);
}

void ConfigController::Run() { log::Trace("[ConfigController] Run"); }

}  // namespace tarsin::head
