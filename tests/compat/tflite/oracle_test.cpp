// Our runtime against TensorFlow Lite compiled to WebAssembly, on every
// authored model: same inputs, outputs within 1e-5.
#include "model_runner.h"
#include "model_zoo.h"

#include <gtest/gtest.h>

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
      c.inputs.push_back(seededValues(seed++, ours.inputBytes(i) / sizeof(float), -1.f, 1.f));
      fs::path in = work / (c.model.name + ".in" + std::to_string(i));
      writeBytes(in, c.inputs.back().data(), ours.inputBytes(i));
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
          double err = std::fabs(double{outputs[o][i]} - oracle[i]) / std::max(1.0, std::fabs(double{oracle[i]}));
          if (err > worst) worst = err, at = i;
        }
        EXPECT_LE(worst, tolerance) << "output " << o << " element " << at << ": ours " << outputs[o][at]
                                    << ", oracle " << oracle[at];
      }
    }
  }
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
