#pragma once

// Supplies the engine configuration to the engine controller. Without a
// configuration service it sends the compiled-in default once, from the
// constructor.

#include <memory>

#include <zmq.hpp>

#include "headTracking/engine/engine.h"
#include "headTracking/service/server/engineController.h"

namespace tarsin::head {

// Where configurations would come from; none exists yet.
class ConfigService {
 public:
  virtual ~ConfigService() = default;
};

class ConfigController {
 public:
  // Queues the default configuration on the engine controller. A failed send
  // throws.
  explicit ConfigController(EngineController& engineController);
  ~ConfigController();

  ConfigController(const ConfigController&) = delete;
  ConfigController& operator=(const ConfigController&) = delete;

  void Run();

 private:
  static std::unique_ptr<ConfigService> CreateConfigService();
  void SetDefaultConfiguration();
  void RequestUpdate();

  EngineController& engineController_;
  zmq::socket_t requestSocket_;
  std::unique_ptr<ConfigService> configService_;
  EngineConfiguration configuration_;
};

}  // namespace tarsin::head
