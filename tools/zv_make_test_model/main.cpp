// Writes authored .tflite models (and matching metadata) for trying the
// model tools and for test fixtures.
//
//   zv_make_test_model <name> <output.tflite> [<metadata.json>]
//   zv_make_test_model --list
//   zv_make_test_model --write-all <folder>    (every model, as <name>.tflite)
//
// "fc_demo": y = [[1,2,3],[4,5,6]] a + (0.5, -0.5) + b, so a = (1,1,1) and
// b = (10,20) give y = (16.5, 34.5). The other names are the shared test
// networks and operator cases.
#include <fstream>
#include <iostream>
#include <string>

#include "model_builder.h"
#include "model_zoo.h"
#include "tools/common/usage.h"

namespace {

using namespace tflbuild;

ZooModel fcDemo() {
  ModelBuilder b;
  int a = b.input("a", {1, 3});
  int extra = b.input("b", {1, 2});
  // Each output is a row of w dotted with a plus its bias; a = (1,0,0) gives (1.5, 3.5) before b
  // is added.
  int fc = b.fullyConnected(a, b.constant("w", {2, 3}, {1, 2, 3, 4, 5, 6}), b.constant("bias", {2}, {0.5f, -0.5f}));
  b.output(b.binary(BuiltinOperator::ADD, fc, extra));
  return {"fc_demo", b.finish()};
}

// Written out by hand: each name maps to itself, and the input indices follow the order a then b
// of the input calls above.
const char* kFcDemoMetadata =
    R"({"inference_engine":"TFLITE","deployment_target":"CPU_FP32","input_map":{"a":"a","b":"b"},)"
    R"("input_index_map":{"a":"0","b":"1"},"output_map":{"y":"y"},"output_index_map":{"y":"0"}})";

}  // namespace

constexpr char kUsage[] =
    "usage: zv_make_test_model <name> <output.tflite> [<metadata.json>] | --list | --write-all <folder>\n"
    "Writes one of the authored test models (and its metadata); --list names them.\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  // fc_demo comes first, then the network and operator models; --list prints this order and the
  // lookup below takes the first match, so a later model with a repeated name is never written
  // singly.
  std::vector<ZooModel> all{fcDemo()};
  for (auto& m : networkModels()) all.push_back(m);
  for (auto& m : operatorModels()) all.push_back(m);
  // With no arguments first is empty, so neither flag branch runs and the argument count check
  // below rejects the call.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--list" && argc > 2) {
    tarsin::tools::RejectArguments(kUsage, "--list takes no other argument");
  }
  // Fewer than three arguments means the folder is missing; more means extra ones.
  if (first == "--write-all" && argc != 3) {
    tarsin::tools::RejectArguments(kUsage, argc < 3 ? tarsin::tools::MissingValue(first) : "--write-all takes one folder");
  }
  if (first == "--list") {
    for (const auto& m : all) std::cout << m.name << "\n";
    return 0;
  }
  if (first == "--write-all") {
    try {
      // A failed write stops the loop and leaves the models written before it in place.
      for (const auto& m : all) writeFile(std::string(argv[2]) + "/" + m.name + ".tflite", m.bytes);
    } catch (const std::exception& e) {
      std::cerr << "zv_make_test_model: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc < 3 || argc > 4) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "2 or 3"));
  }
  for (const auto& m : all) {
    if (m.name != argv[1]) continue;
    try {
      // The model is written before the metadata check, so asking for metadata of another model
      // still leaves its .tflite file behind while exiting with 1.
      writeFile(argv[2], m.bytes);
      if (argc == 4) {
        if (m.name != "fc_demo") {
          std::cerr << "zv_make_test_model: metadata is only known for fc_demo\n";
          return 1;
        }
        std::string text = kFcDemoMetadata;
        writeFile(argv[3], std::vector<uint8_t>(text.begin(), text.end()));
      }
    } catch (const std::exception& e) {
      std::cerr << "zv_make_test_model: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "zv_make_test_model: unknown model " << argv[1] << " (see --list)\n";
  return 1;
}
