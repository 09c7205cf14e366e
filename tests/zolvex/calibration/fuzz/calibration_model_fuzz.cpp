// libFuzzer target: calibration model documents as the library reads them.
//
// The first byte picks the reader (its value modulo 8) and the form: below
// 128 the rest is plain JSON text that is encrypted here first, so the
// fuzzer works on the documents themselves; from 128 on the rest is handed
// over as stored bytes, as an untrusted file would be.
//   0 envelope          3 one boundary axis       5-7 envelope, then the
//   1 polynomial parser 4 boundary container          model inside it
//   2 polynomial handler
// Readers may fail only with ZvException or the JSON library's exceptions;
// anything else escapes and counts as a crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zolvex/calibration/boundary_adjustment.h"
#include "zolvex/calibration/calibration_envelope.h"
#include "zolvex/calibration/cv_handler.h"
#include "zolvex/calibration/json_calibrator_parser.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace {

using namespace zolvex;
using namespace zolvex::cross_validation;

std::vector<std::uint8_t> stored_form(const std::uint8_t* data, std::size_t size, bool plain) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (plain && size >= 16) {
    text = encryption::encrypt_string(text, std::string(encryption::keys::kCalibrationModel), 1);
  }
  return {text.begin(), text.end()};
}

// Saves a restored model and reads it back, as a calibrator reload would.
template <typename Model, typename Restore>
void save_and_reload(Model& model, Restore restore) {
  std::vector<std::uint8_t> bytes(model.get_buffer_model_size());
  model.get_model_to_buffer(bytes.data(), bytes.size());
  restore(bytes);
}

std::unique_ptr<CVHandler> restore_handler(const std::vector<std::uint8_t>& bytes) {
  auto container = std::make_shared<FittingAlgorithmContainer>(
      std::vector<VectorSeparator>{ZV_SEPARATOR_JOINT, ZV_SEPARATOR_X, ZV_SEPARATOR_Y},
      std::make_shared<PolynomialRegression>());
  return std::make_unique<CVHandler>(ScenarioList{}, container, std::make_shared<CVPolyDataHandler>(), bytes.data(),
                                     bytes.size());
}

void read_model(unsigned kind, const std::vector<std::uint8_t>& bytes) {
  switch (kind) {
    case 0: {
      calibration::read_calibration_envelope(bytes.data(), bytes.size());
      break;
    }
    case 1: {
      auto parser = JsonCalibratorParser::create_json_calibrator_parser(bytes.data(), bytes.size());
      parser->get_model();
      break;
    }
    case 2: {
      auto handler = restore_handler(bytes);
      try {
        handler->predict({12.5, -3.0});
        handler->score({{1, 2}, {3, 4}}, {{2, 2}, {3, 5}});
      } catch (const ZvException&) {
      }
      save_and_reload(*handler, [](const auto& b) { restore_handler(b); });
      break;
    }
    case 3: {
      BoundaryAdjustment axis(bytes.data(), bytes.size());
      axis.predict(1.5);
      axis.predict(-1e300);
      save_and_reload(axis, [](const auto& b) { BoundaryAdjustment(b.data(), b.size()); });
      break;
    }
    default: {
      boundary_adjustment::BoundaryAdjustmentContainer container(bytes.data(), bytes.size());
      container.predict({0.5, 2.5});
      container.get_boundaries();
      save_and_reload(container,
                      [](const auto& b) { boundary_adjustment::BoundaryAdjustmentContainer(b.data(), b.size()); });
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zolvex::log::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 1) {
    return 0;
  }
  const unsigned kind = data[0] % 8;
  const bool plain = data[0] < 128;
  try {
    const std::vector<std::uint8_t> bytes = stored_form(data + 1, size - 1, plain);
    if (kind < 5) {
      read_model(kind, bytes);
    } else {
      const auto envelope = calibration::read_calibration_envelope(bytes.data(), bytes.size());
      const std::vector<std::uint8_t> inner = stored_form(envelope.model.data(), envelope.model.size(), plain);
      read_model(envelope.calibrator_type == 2 ? 4 : 2, inner);
    }
  } catch (const zolvex::ZvException&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
