// Our runtime against TensorFlow Lite compiled to WebAssembly: every authored
// model (outputs within 1e-5), the face networks the landmark detector
// fetches and the eye networks the library ships (within 1e-3).
#include "model_runner.h"
#include "model_zoo.h"
#include "zolvex/pipeline/dl_assessment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tflbuild;

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  std::error_code ec;  // a folder on PATH that this user may not read is passed over, as the shell does
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && fs::exists(fs::path(dir) / program, ec)) return true;
  return false;
}

std::vector<uint8_t> readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const void* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct Case {
  ZooModel model;
  std::vector<std::vector<float>> inputs;
  std::vector<fs::path> outputFiles;
};

// Runs every case on the oracle and on our runtime (reference kernels and
// XNNPACK) and compares each output element, relative to max(1, |oracle|).
void compareWithOracle(std::vector<Case>& cases, const std::string& workName, double tolerance) {
  if (!onPath("node")) GTEST_SKIP() << "node is not installed: no WebAssembly TensorFlow Lite to compare with";
  const char* packageDir = std::getenv("TFLITE_ORACLE_DIR");
  const char* script = std::getenv("TFLITE_ORACLE_SCRIPT");
  ASSERT_TRUE(packageDir != nullptr && script != nullptr) << "run through ctest: the set-up installs the oracle";
  if (std::ifstream why(fs::path(packageDir) / "unavailable"); why) {
    std::string reason;
    std::getline(why, reason);
    GTEST_SKIP() << reason;
  }
  ASSERT_TRUE(fs::exists(fs::path(packageDir) / "node_modules/@tensorflow/tfjs-tflite/wasm"))
      << "the oracle package is missing from " << packageDir << " (test set-up tflite_oracle_install)";

  fs::path work = fs::current_path() / workName;
  fs::remove_all(work);
  fs::create_directories(work);

  std::ostringstream manifest;
  manifest << "[";
  uint32_t seed = 100;
  for (size_t k = 0; k < cases.size(); ++k) {
    Case& c = cases[k];
    ModelRunner ours(c.model.bytes, kTflrtDelegateNone);
    fs::path model = work / (c.model.name + ".tflite");
    writeBytes(model, c.model.bytes.data(), c.model.bytes.size());
    manifest << (k ? "," : "") << "{\"model\":\"" << model.string() << "\",\"inputs\":[";
    for (int i = 0; i < ours.inputCount(); ++i) {
      // Inputs the case does not give are seeded values in [-1, 1).
      if (static_cast<size_t>(i) >= c.inputs.size())
        c.inputs.push_back(seededValues(seed++, ours.inputBytes(i) / sizeof(float), -1.f, 1.f));
      ASSERT_EQ(c.inputs[static_cast<size_t>(i)].size() * sizeof(float), ours.inputBytes(i))
          << c.model.name << " input " << i;
      fs::path in = work / (c.model.name + ".in" + std::to_string(i));
      writeBytes(in, c.inputs[static_cast<size_t>(i)].data(), ours.inputBytes(i));
      manifest << (i ? "," : "") << "\"" << in.string() << "\"";
    }
    manifest << "],\"outputs\":[";
    for (int i = 0; i < ours.outputCount(); ++i) {
      c.outputFiles.push_back(work / (c.model.name + ".out" + std::to_string(i)));
      manifest << (i ? "," : "") << "\"" << c.outputFiles.back().string() << "\"";
    }
    manifest << "]}";
  }
  manifest << "]";
  std::ofstream(work / "manifest.json") << manifest.str();

  std::string command = "node '" + std::string(script) + "' '" + packageDir + "' run '" +
                        (work / "manifest.json").string() + "' 2>'" + (work / "node.log").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the oracle failed; see " << (work / "node.log");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.name);
    fs::path error = c.outputFiles[0].string() + ".error";
    if (fs::exists(error)) {
      auto text = readBytes(error);
      ADD_FAILURE() << "the oracle could not run it: " << std::string(text.begin(), text.end());
      continue;
    }
    for (TflrtDelegateKind delegate : {kTflrtDelegateNone, kTflrtDelegateXnnpack}) {
      SCOPED_TRACE(delegate == kTflrtDelegateNone ? "reference kernels" : "XNNPACK");
      ModelRunner ours(c.model.bytes, delegate);
      auto outputs = ours.run(c.inputs);
      ASSERT_EQ(outputs.size(), c.outputFiles.size());
      for (size_t o = 0; o < outputs.size(); ++o) {
        auto expected = readBytes(c.outputFiles[o]);
        ASSERT_EQ(expected.size(), outputs[o].size() * sizeof(float)) << "output " << o;
        std::vector<float> oracle(outputs[o].size());
        std::memcpy(oracle.data(), expected.data(), expected.size());
        double worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < oracle.size(); ++i) {
          // NaN where the oracle has a number, or a number where it has NaN, is as wrong as it gets.
          double err = std::fabs(double{outputs[o][i]} - oracle[i]) / std::max(1.0, std::fabs(double{oracle[i]}));
          if (std::isnan(outputs[o][i]) || std::isnan(oracle[i]))
            err = std::isnan(outputs[o][i]) == std::isnan(oracle[i]) ? 0 : INFINITY;
          if (err > worst) worst = err, at = i;
        }
        EXPECT_LE(worst, tolerance) << "output " << o << " element " << at << ": ours " << outputs[o][at]
                                    << ", oracle " << oracle[at];
      }
    }
  }
}

// A grey eye, `channels` copies of each value: skin at 190 and an iris of
// grey `iris` and radius 0.13 widths around (cx, cy) widths, with a soft edge
// and a little noise: what the eye networks see, where noise alone would not
// let them find an iris.
std::vector<float> drawnEye(int height, int width, int channels, float cx, float cy, uint32_t seed, float iris = 60) {
  const std::vector<float> noise = seededValues(seed, static_cast<size_t>(height * width), -4.f, 4.f);
  std::vector<float> v;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float r = std::hypot(x + 0.5f - cx * width, y + 0.5f - cy * width) / width;
      const float edge = std::clamp((r - 0.13f) / 0.03f + 0.5f, 0.f, 1.f);
      const float grey = iris + (190 - iris) * edge + noise[static_cast<size_t>(y * width + x)];
      for (int c = 0; c < channels; ++c) v.push_back(grey);
    }
  return v;
}

}  // namespace

TEST(TfliteOracle, EveryAuthoredModelMatchesWebAssemblyTensorFlowLite) {
  std::vector<Case> cases;
  for (auto& m : operatorModels()) cases.push_back({m, {}, {}});
  for (auto& m : networkModels()) cases.push_back({m, {}, {}});
  compareWithOracle(cases, "tflite_oracle_work", 1e-5);
}

// The face networks the landmark detector ships (the plain mesh network has
// the attention network's built-in operators without its custom ones). Deep
// float networks sum in other orders on other kernels: 1e-3 of the value.
TEST(TfliteOracle, FaceNetworksMatchWebAssemblyTensorFlowLite) {
  const char* dir = std::getenv("ZLD_MODEL_DIR");
  std::vector<Case> cases;
  for (const char* name : {"face_detection_short_range", "face_landmark"}) {
    const fs::path file = fs::path(dir != nullptr ? dir : "") / (std::string(name) + ".tflite");
    if (!fs::exists(file))
      GTEST_SKIP() << file << " is missing: the build fetches it (scripts/fetch-face-models.sh)";
    cases.push_back({{name, readBytes(file)}, {}, {}});
  }
  compareWithOracle(cases, "tflite_oracle_face_work", 1e-3);
}

// The hand-set eye networks the library ships (pupil, blink, gaze), read from
// their model files, on drawn eyes. Their choices of the strongest response
// multiply differences of summation order: 1e-3 of the value, as above.
TEST(TfliteOracle, ShippedEyeNetworksMatchWebAssemblyTensorFlowLite) {
  const char* dir = std::getenv("ZOLVEX_RESOURCE_DIR");
  ASSERT_TRUE(dir != nullptr) << "run through ctest";
  const auto network = [&](const char* name) {
    const zolvex::dl_assessment::ModelFile file =
        zolvex::dl_assessment::read_model_file((fs::path(dir) / name).string());
    return ZooModel{name, std::vector<uint8_t>(file.model.begin(), file.model.end())};
  };
  std::vector<Case> cases;
  cases.push_back({network("pupil_detector_segmentation"), {drawnEye(48, 64, 1, 0.55f, 0.4f, 1)}, {}});
  // A light iris: the blink network's logistic away from its ends.
  cases.push_back({network("blink_detector_model"), {drawnEye(32, 32, 1, 0.45f, 0.5f, 2, 170)}, {}});
  cases.push_back({network("estimation_model_a"),
                   {drawnEye(64, 64, 3, 0.55f, 0.45f, 3), drawnEye(64, 64, 3, 0.57f, 0.46f, 4), {30, 70, 600},
                    {0.05f, -0.1f, 0.02f}},
                   {}});
  compareWithOracle(cases, "tflite_oracle_eye_work", 1e-3);
}
