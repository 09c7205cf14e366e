// Writes the stand-in networks that take the place of the trained ones, as
// encrypted model files the library loads like any other:
//
//   zv_make_network_stand_ins <name> <output>
//   zv_make_network_stand_ins --list
//
// Their outputs follow simple formulas, so tests can predict them:
//   pupil_detector_segmentation  1x1 convolution, logits (0, 8 - 0.1 x):
//                                pixels darker than 80 are pupil.
//   blink_detector_model         mean of the 16x16 grey eye / 255.
//   estimation_model_a           (loc.x + 100 rot.x + mean(left)/255 + 0.5,
//                                 loc.y + 100 rot.y + mean(right)/255 - 0.5),
//                                16x16 BGR eyes.
//   estimation_model_b           the same network (the class interface's
//                                default for face-detector type 0).
//   estimation_model_ref         estimation_model_a's inputs plus three
//                                references: representation (loc.x, loc.y,
//                                rot.x, rot.y); regression = the formula above;
//                                target = gt_1 + 10 gt_2 + 100 gt_3 + rep_1[0..1].
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_builder.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "tools/common/usage.h"

namespace {

using tflbuild::ModelBuilder;

constexpr int kEye = 16;
constexpr int kEyeValues = kEye * kEye * 3;
constexpr int kRepresentation = 4;

struct StandIn {
  std::vector<uint8_t> model;
  nlohmann::json metadata;
};

// Feature names equal tensor names; indices follow the order given.
nlohmann::json metadata(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  nlohmann::json m{{"inference_engine", "TFLITE"}, {"deployment_target", "CPU_FP32"}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    m["input_map"][inputs[i]] = inputs[i];
    m["input_index_map"][inputs[i]] = std::to_string(i);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    m["output_map"][outputs[i]] = outputs[i];
    m["output_index_map"][outputs[i]] = std::to_string(i);
  }
  return m;
}

StandIn pupil() {
  ModelBuilder b;
  int image = b.input("image", {1, 32, 64, 1});
  int filter = b.constant("filter", {2, 1, 1, 1}, {0.f, -0.1f});
  int bias = b.constant("bias", {2}, {0.f, 8.f});
  b.output(b.conv2d(image, filter, bias, tflbuild::Padding::VALID, 1, 1));
  return {b.finish(), metadata({"image"}, {"mask"})};
}

StandIn blink() {
  ModelBuilder b;
  int eye = b.input("eye_left_img_square", {1, kEye, kEye, 1});
  int flat = b.reshape(eye, {1, kEye * kEye});
  int weights = b.constant("weights", {1, kEye * kEye}, std::vector<float>(kEye * kEye, 1.f / (kEye * kEye * 255.f)));
  b.output(b.fullyConnected(flat, weights, b.constant("bias", {1}, {0.f})));
  return {b.finish(), metadata({"eye_left_img_square"}, {"eye_open"})};
}

// Rows of a fully connected layer over a concatenation: each term puts a
// coefficient on one span of the concatenated vector.
struct Term {
  int row;
  int start;
  int count;
  float weight;
};

int dense(ModelBuilder& b, const std::string& name, int in, int rows, int columns, const std::vector<Term>& terms,
          std::vector<float> bias) {
  std::vector<float> w(static_cast<size_t>(rows * columns), 0.f);
  for (const Term& t : terms) {
    for (int i = 0; i < t.count; ++i) w[static_cast<size_t>(t.row * columns + t.start + i)] = t.weight;
  }
  return b.fullyConnected(in, b.constant(name + "_w", {rows, columns}, w),
                          b.constant(name + "_b", {rows}, std::move(bias)));
}

struct GazeInputs {
  int left, right, location, rotation;
  std::vector<int> parts;  // location, rotation, flattened left, flattened right
};

GazeInputs gaze_inputs(ModelBuilder& b) {
  GazeInputs g{};
  g.left = b.input("eye_left_img_square", {1, kEye, kEye, 3});
  g.right = b.input("eye_right_img_square", {1, kEye, kEye, 3});
  g.location = b.input("face_location", {1, 3});
  g.rotation = b.input("face_rotation", {1, 3});
  g.parts = {g.location, g.rotation, b.reshape(g.left, {1, kEyeValues}), b.reshape(g.right, {1, kEyeValues})};
  return g;
}

const std::vector<Term> kRegression = {{0, 0, 1, 1.f}, {0, 3, 1, 100.f}, {0, 6, kEyeValues, 1.f / (kEyeValues * 255.f)},
                                       {1, 1, 1, 1.f}, {1, 4, 1, 100.f},
                                       {1, 6 + kEyeValues, kEyeValues, 1.f / (kEyeValues * 255.f)}};
const std::vector<std::string> kGazeInputs = {"eye_left_img_square", "eye_right_img_square", "face_location",
                                              "face_rotation"};

StandIn gaze_plain() {
  ModelBuilder b;
  GazeInputs g = gaze_inputs(b);
  int all = b.concat(g.parts, 1);
  b.output(dense(b, "gaze", all, 2, 6 + 2 * kEyeValues, kRegression, {0.5f, -0.5f}));
  return {b.finish(), metadata(kGazeInputs, {"network_prediction"})};
}

StandIn gaze_references() {
  ModelBuilder b;
  GazeInputs g = gaze_inputs(b);
  std::vector<std::string> inputs = kGazeInputs;
  std::vector<int> parts = g.parts;
  for (int r = 1; r <= 3; ++r) {
    std::string name = "ref_ground_truth_" + std::to_string(r);
    parts.push_back(b.input(name, {1, 2}));
    inputs.push_back(name);
  }
  for (int r = 1; r <= 3; ++r) {
    std::string name = "ref_representation_" + std::to_string(r);
    parts.push_back(b.input(name, {1, kRepresentation}));
    inputs.push_back(name);
  }
  const int columns = 6 + 2 * kEyeValues + 6 + 3 * kRepresentation;
  const int gt = 6 + 2 * kEyeValues;
  const int rep1 = gt + 6;
  int all = b.concat(parts, 1);
  b.output(dense(b, "regression", all, 2, columns, kRegression, {0.5f, -0.5f}));
  b.output(dense(b, "target", all, 2, columns,
                 {{0, gt, 1, 1.f}, {0, gt + 2, 1, 10.f}, {0, gt + 4, 1, 100.f}, {0, rep1, 1, 1.f},
                  {1, gt + 1, 1, 1.f}, {1, gt + 3, 1, 10.f}, {1, gt + 5, 1, 100.f}, {1, rep1 + 1, 1, 1.f}},
                 {0.f, 0.f}));
  b.output(dense(b, "representation", all, kRepresentation, columns,
                 {{0, 0, 1, 1.f}, {1, 1, 1, 1.f}, {2, 3, 1, 1.f}, {3, 4, 1, 1.f}}, {0.f, 0.f, 0.f, 0.f}));
  return {b.finish(), metadata(inputs, {"prediction_target_regression_diff_ground_truth",
                                        "prediction_target_diff_ground_truth",
                                        "prediction_target_frame_representation"})};
}

const std::map<std::string, std::function<StandIn()>> kStandIns = {
    {"pupil_detector_segmentation", pupil},
    {"blink_detector_model", blink},
    {"estimation_model_a", gaze_plain},
    {"estimation_model_b", gaze_plain},
    {"estimation_model_ref", gaze_references},
};

}  // namespace

constexpr char kUsage[] =
    "usage: zv_make_network_stand_ins <name> <output> | --list\n"
    "Writes the packed stand-in network of that name; --list names them.\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, make] : kStandIns) std::cout << name << "\n";
    return 0;
  }
  if (argc != 3) {
    tarsin::tools::RejectArguments(kUsage);
  }
  auto it = kStandIns.find(argv[1]);
  if (it == kStandIns.end()) {
    std::cerr << "zv_make_network_stand_ins: unknown network " << argv[1] << " (see --list)\n";
    return 1;
  }
  try {
    StandIn s = it->second();
    auto packed = zolvex::dl_assessment::pack_model_file(s.metadata.dump(), std::vector<char>(s.model.begin(), s.model.end()));
    tflbuild::writeFile(argv[2], std::vector<uint8_t>(packed.begin(), packed.end()));
  } catch (const std::exception& e) {
    std::cerr << "zv_make_network_stand_ins: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
