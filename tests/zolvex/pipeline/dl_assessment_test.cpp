/*
 * Exercises the loading and running of packed TFLite model files. Each test builds a small graph
 * in memory, wraps it with JSON metadata through pack_model_file, writes it into a per-test
 * temporary directory, loads it through DLAssessmentFactory, binds caller buffers to features by
 * name and invokes it. The metadata maps each feature name to a tensor name and a tensor index,
 * and the delegate comes from the caller or from the metadata's deployment_target. A runtime probe
 * counts interpreters and tensor allocations per delegate and can inject allocation, invocation
 * and GPU-delegate failures, which TearDown turns off again. Errors are checked by exact text and
 * status, so any change to a loader message must be mirrored here.
 */
#include "zolvex/pipeline/dl_assessment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "compat/tflite/runtime_probe.h"
#include "model_builder.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"

namespace fs = std::filesystem;
using namespace zolvex;
using namespace zolvex::dl_assessment;
using ::testing::HasSubstr;
using json = nlohmann::json;

namespace {

// Tensor indices are written as strings and must parse as integers (a non-numeric index escapes as
// std::invalid_argument, checked further down); a and b point at graph inputs 0 and 1, y at output
// 0.
const char* kFcMetadata =
    R"({"input_map":{"a":"a","b":"b"},"input_index_map":{"a":"0","b":"1"},)"
    R"("output_map":{"y":"y"},"output_index_map":{"y":"0"}})";

// y = W a + bias + b with W = [[1,2,3],[4,5,6]], bias = (0.5, -0.5).
std::vector<char> fcModel() {
  tflbuild::ModelBuilder b;
  int a = b.input("a", {1, 3});
  int extra = b.input("b", {1, 2});
  // Worked numbers for a = (1, 1, 1): W a = (6, 15), plus the bias gives (6.5, 14.5), and adding b
  // = (10, 20) gives (16.5, 34.5), the values the tests expect.
  int fc = b.fullyConnected(a, b.constant("w", {2, 3}, {1, 2, 3, 4, 5, 6}), b.constant("bias", {2}, {0.5f, -0.5f}));
  b.output(b.binary(tflfmt::BuiltinOperator::ADD, fc, extra));
  auto bytes = b.finish();
  return std::vector<char>(bytes.begin(), bytes.end());
}

// One input of the given type passed straight through.
std::vector<char> passThrough(tflfmt::TensorType type, const tflbuild::Shape& shape) {
  // Has no operators, so the output tensor is the input tensor itself; only its type and shape
  // matter to the tests that use it.
  tflbuild::ModelBuilder b;
  b.output(b.input("x", shape, type));
  auto bytes = b.finish();
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Each test gets a fresh directory and numbered file names, so packed models never overwrite one
// another within a test or across tests.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test processes out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("dl_assessment_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Failure injection is global to the probe, so it is switched off here; otherwise a failure
    // armed by one test would fire in the next. The counters are not reset, which is why tests
    // compare before and after values.
    TflrtSetGpuDelegateFails(0);
    TflrtInjectFailures(0, 0);
    fs::remove_all(dir_);
  }

  std::string write(const std::string& name, const std::vector<char>& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  // The counter suffix gives every call its own file, so a test may pack several models; the model
  // defaults to the fully connected graph.
  std::string pack(const std::string& metadata, const std::vector<char>& model = fcModel()) {
    return write("model_" + std::to_string(count_++), pack_model_file(metadata, model));
  }

  fs::path dir_;
  int count_ = 0;
};

// Buffers are bound by pointer and the assessor reads a and b and writes y at invoke time, so an
// Fc must outlive every invoke of the assessor it is bound to. Sizes are in bytes: 12 for a, 8 for
// b and y.
struct Fc {
  std::array<float, 3> a{1, 1, 1};
  std::array<float, 2> b{10, 20};
  std::array<float, 2> y{};
  void bind(DLAssessor& assessor) {
    assessor.set_feature_data_ptr("a", a.data(), sizeof a, {1, 3}, ZV_DTYPE_FLOAT32);
    assessor.set_feature_data_ptr("b", b.data(), sizeof b, {1, 2}, ZV_DTYPE_FLOAT32);
    assessor.set_feature_data_ptr("y", y.data(), sizeof y, {1, 2}, ZV_DTYPE_FLOAT32);
  }
};

// Catches only ZvException; any other exception type propagates to the test, which is how JSON and
// standard-library errors are kept apart from loader errors.
template <typename F>
ZvException zvFailure(F&& f) {
  try {
    f();
  } catch (const ZvException& e) {
    return e;
  }
  // When nothing is thrown, the failure is recorded and a placeholder with SUCCESS status is
  // returned, so the caller's status and text checks fail too instead of passing by accident.
  ADD_FAILURE() << "no ZvException";
  return ZvException("", ZV_STATUS_SUCCESS);
}

// The FC metadata with some keys added or replaced.
std::string fcMetadataWith(const json& patch) {
  json m = json::parse(kFcMetadata);
  // merge_patch follows JSON Merge Patch: a null value deletes the key, which is how a test
  // removes a single index entry (the "a": null case below).
  m.merge_patch(patch);
  return m.dump();
}

// The counters only ever grow during the process, so callers take a reading before a load and
// compare the difference.
uint64_t interpreters(TflrtDelegateKind kind) { return TflrtGetCounters().interpreters_created[kind]; }

// Two assessors from separate files, one forced onto XNNPACK and one taking the GPU from its
// metadata, are run alternately twice to show that neither one's buffers or state leak into the
// other.
TEST_F(ModelFiles, PackedModelRunsOnEitherDelegateIndependently) {
  std::string xnnFile = pack(kFcMetadata);
  std::string gpuFile = pack(fcMetadataWith({{"deployment_target", "GPU_FP16"}}));
  auto forced = DLAssessmentFactory::get_assessor_from_file(xnnFile, ZV_DELEGATE_XNNPACK);
  auto chosen = DLAssessmentFactory::get_assessor_from_file(gpuFile, ZV_DELEGATE_FROM_METADATA);
  Fc one, two;
  // With a = (0, 0, 1), W a = (3, 6), the bias gives (3.5, 5.5) and b adds (10, 20), giving (13.5,
  // 25.5).
  two.a = {0, 0, 1};
  one.bind(*forced);
  two.bind(*chosen);
  for (int round = 0; round < 2; ++round) {
    forced->invoke();
    chosen->invoke();
    EXPECT_FLOAT_EQ(one.y[0], 16.5f);
    EXPECT_FLOAT_EQ(one.y[1], 34.5f);
    EXPECT_FLOAT_EQ(two.y[0], 13.5f);
    EXPECT_FLOAT_EQ(two.y[1], 25.5f);
  }
  EXPECT_EQ(forced->get_input_features_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(forced->get_output_features_names(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(forced->get_feature_shape("a"), (Shape{1, 3}));
  EXPECT_EQ(forced->get_feature_dtype("y"), ZV_DTYPE_FLOAT32);
}

// An explicit caller delegate always wins; with FROM_METADATA only the string "GPU_FP16" selects
// the GPU, while an absent key, any other string or a number falls back to XNNPACK.
TEST_F(ModelFiles, DelegateFollowsCallerThenMetadata) {
  struct Case {
    json target;  // null: key absent
    TFLiteDelegateType caller;
    TflrtDelegateKind expected;
  };
  const Case cases[] = {
      {nullptr, ZV_DELEGATE_FROM_METADATA, kTflrtDelegateXnnpack},
      {"CPU_FP32", ZV_DELEGATE_FROM_METADATA, kTflrtDelegateXnnpack},
      {"GPU_FP16", ZV_DELEGATE_FROM_METADATA, kTflrtDelegateGpu},
      {"NPU_INT8", ZV_DELEGATE_FROM_METADATA, kTflrtDelegateXnnpack},
      {7, ZV_DELEGATE_FROM_METADATA, kTflrtDelegateXnnpack},
      {"GPU_FP16", ZV_DELEGATE_XNNPACK, kTflrtDelegateXnnpack},
      {"CPU_FP32", ZV_DELEGATE_GPU, kTflrtDelegateGpu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.dump() + " caller " + std::to_string(c.caller));
    // A null target packs the unpatched metadata, so the key is truly absent rather than present
    // with a null value.
    std::string file = c.target.is_null() ? pack(kFcMetadata) : pack(fcMetadataWith({{"deployment_target", c.target}}));
    uint64_t before = interpreters(c.expected);
    DLAssessmentFactory::get_assessor_from_file(file, c.caller);
    // Exactly one interpreter of the expected kind must be created per load; a second one or one
    // of the other kind would fail this count.
    EXPECT_EQ(interpreters(c.expected), before + 1);
  }
}

// "TFLITE" is accepted; matching is case-sensitive, so "tflite" falls into the same unsupported
// branch as an unknown name.
TEST_F(ModelFiles, InferenceEngineFromMetadata) {
  EXPECT_NO_THROW(DLAssessmentFactory::get_assessor_from_file(pack(fcMetadataWith({{"inference_engine", "TFLITE"}})),
                                                              ZV_DELEGATE_FROM_METADATA));
  struct Case {
    const char* engine;
    const char* text;
    ZvStatus_enum status;
  };
  const Case cases[] = {
      {"OPENVINO", "OpenVino Asessor is not supported on this system", ZV_STATUS_NOT_SUPPORTED},
      {"FOO", "Unsupported assessor type in metadata.", ZV_STATUS_FAILURE},
      {"tflite", "Unsupported assessor type in metadata.", ZV_STATUS_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    std::string file = pack(fcMetadataWith({{"inference_engine", c.engine}}));
    ZvException e = zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(file, ZV_DELEGATE_XNNPACK); });
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.status(), c.status);
  }
  // A number where a string is expected is not caught by the loader: the JSON library's type_error
  // reaches the caller as it is.
  std::string numeric = pack(fcMetadataWith({{"inference_engine", 1}}));
  EXPECT_THROW(DLAssessmentFactory::get_assessor_from_file(numeric, ZV_DELEGATE_XNNPACK), json::type_error);
  std::vector<char> model;
  // The buffer entry point refuses even before looking at its arguments, so an empty model and
  // empty metadata are enough.
  json metadata = json::object();
  EXPECT_STREQ(zvFailure([&] { TFAssessorBase::get_assessor_from_buffer(model, metadata); }).what(),
               "Tensorflow Asessor is not supported on this system");
}

// Malformed metadata is not turned into ZvException; the json exception reaches the caller, so
// only a substring of the library's text is matched.
TEST_F(ModelFiles, MetadataShapeErrorsComeFromTheJsonLibrary) {
  struct Case {
    std::string metadata;
    const char* text;
  };
  const Case cases[] = {
      {"[1, 2]", "cannot use operator[] with a string argument with array"},
      {R"({"output_map":{"y":"y"},"output_index_map":{"y":"0"}})", "type must be object, but is null"},
      {fcMetadataWith({{"input_map", {{"a", 3}}}}), "type must be string, but is number"},
      {"{\"input_map\": ", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    std::string file = pack(c.metadata);
    try {
      DLAssessmentFactory::get_assessor_from_file(file, ZV_DELEGATE_XNNPACK);
      ADD_FAILURE() << "loaded";
    } catch (const json::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

// layout builds the plain file before encryption: a 4-byte little-endian metadata length L, then
// the metadata text, then the model bytes, which start at offset 4 + L.
TEST_F(ModelFiles, FileLayoutFaultsAreRefused) {
  std::string metadata = kFcMetadata;
  auto layout = [&](uint32_t length, const std::string& text, const std::vector<char>& model) {
    std::vector<char> bytes(4);
    // For L = 1 << 30 the four bytes are 0x00, 0x00, 0x00, 0x40, lowest byte first.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), model.begin(), model.end());
    return bytes;
  };
  // The same key as the packer is used, so the tooLong and withNul cases fail or pass only because
  // of their layout and not because of decryption.
  const std::string key(encryption::keys::kModelFile);

  // A length beyond the end must not read past the buffer.
  std::string tooLong = write("too_long", encryption::encrypt_char_vector(
                                              layout(1u << 30, metadata, fcModel()), key, 4));
  // A length far beyond the file size is refused with INVALID_ARGUMENT before any metadata or
  // model bytes are read.
  ZvException e = zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(tooLong, ZV_DELEGATE_XNNPACK); });
  EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);

  // Metadata ends at its first zero byte; the model still starts at 4 + L.
  std::string padded = metadata + std::string("\0garbage{", 9);
  std::string withNul = write("with_nul", encryption::encrypt_char_vector(
                                              layout(static_cast<uint32_t>(padded.size()), padded, fcModel()), key, 4));
  auto assessor = DLAssessmentFactory::get_assessor_from_file(withNul, ZV_DELEGATE_XNNPACK);
  Fc fc;
  fc.bind(*assessor);
  assessor->invoke();
  // The output matches the plain fully connected model, so the bytes after the zero were skipped
  // and the model was still found at 4 + L.
  EXPECT_FLOAT_EQ(fc.y[1], 34.5f);

  // Another key decrypts to noise: the metadata does not parse.
  std::string otherKey = write("other_key", encryption::encrypt_char_vector(
                                                layout(static_cast<uint32_t>(metadata.size()), metadata, fcModel()),
                                                "0123456789abcdef", 4));
  // Decrypting with a different key produces bytes that are not JSON, so the error comes from the
  // JSON parser and not from the loader.
  EXPECT_THROW(DLAssessmentFactory::get_assessor_from_file(otherKey, ZV_DELEGATE_XNNPACK), json::parse_error);

  ZvException missing = zvFailure([&] { DLAssessmentFactory::get_assessor_from_file("/no/such/model", ZV_DELEGATE_XNNPACK); });
  // A file that cannot be opened reports INVALID_ARGUMENT with the path in its message.
  EXPECT_STREQ(missing.what(), "Invalid metadata file path : /no/such/model");
  EXPECT_EQ(missing.status(), ZV_STATUS_INVALID_ARGUMENT);

  // Sixty unencrypted bytes do not make a valid packed file and give a plain FAILURE status.
  std::string tiny = write("tiny", std::vector<char>(60, 'x'));
  EXPECT_EQ(zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(tiny, ZV_DELEGATE_XNNPACK); }).status(),
            ZV_STATUS_FAILURE);
  // Here the wrapping and metadata are valid but the model bytes are not, so the load gets as far
  // as the TFLite model build and fails there.
  EXPECT_THAT(zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata, std::vector<char>(64, 'm')),
                                                                          ZV_DELEGATE_XNNPACK);
                        }).what(),
              HasSubstr("Failed to create TFLite model"));
}

TEST_F(ModelFiles, TensorIndicesAreCheckedAgainstTheGraph) {
  struct Case {
    json patch;
    const char* text;
  };
  // Index -1 and index 99 parse as integers but lie outside the graph's tensors; a removed index
  // entry is a different error, a missing feature.
  const Case cases[] = {
      {{{"input_index_map", {{"a", "-1"}, {"b", "1"}}}}, "Invalid tensor index for feature: a"},
      {{{"output_index_map", {{"y", "99"}}}}, "Invalid tensor index for feature: y"},
      {{{"input_index_map", {{"a", nullptr}}}}, "Can't find requested feature named: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch.dump());
    std::string file = pack(fcMetadataWith(c.patch));
    ZvException e = zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(file, ZV_DELEGATE_XNNPACK); });
    EXPECT_STREQ(e.what(), c.text);
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
  }
  // A non-numeric index is not wrapped either: std::invalid_argument reaches the caller.
  std::string text = pack(fcMetadataWith({{"output_index_map", {{"y", "first"}}}}));
  EXPECT_THROW(DLAssessmentFactory::get_assessor_from_file(text, ZV_DELEGATE_XNNPACK), std::invalid_argument);
}

// The probe makes the GPU delegate fail, so the load fails with FAILURE.
TEST_F(ModelFiles, FailedGpuDelegateFailsTheLoad) {
  TflrtSetGpuDelegateFails(1);
  uint64_t before = interpreters(kTflrtDelegateGpu);
  ZvException e = zvFailure([&] { DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata), ZV_DELEGATE_GPU); });
  EXPECT_STREQ(e.what(), "Failed to create TFLite interpreter");
  EXPECT_EQ(e.status(), ZV_STATUS_FAILURE);
  // An unchanged GPU counter means no interpreter was counted for a load whose delegate failed.
  EXPECT_EQ(interpreters(kTflrtDelegateGpu), before);
}

// Features are looked up by metadata name ("img", "out"), not by tensor name ("x"); the size check
// compares the byte count against the shape times the dtype size.
TEST_F(ModelFiles, BindingChecksNamesAndSizes) {
  std::string meta = R"({"input_map":{"img":"x"},"input_index_map":{"img":"0"},)"
                     R"("output_map":{"out":"x"},"output_index_map":{"out":"0"}})";
  auto assessor = DLAssessmentFactory::get_assessor_from_file(
      pack(meta, passThrough(tflfmt::TensorType::FLOAT32, {1, 64, 64, 3})), ZV_DELEGATE_XNNPACK);
  std::vector<float> buffer(64 * 64 * 3);
  const Shape shape{1, 64, 64, 3};
  // 1 x 64 x 64 x 3 floats at 4 bytes each is 49152 bytes, exactly enough; one byte less is
  // refused.
  EXPECT_NO_THROW(assessor->set_feature_data_ptr("img", buffer.data(), 49152, shape, ZV_DTYPE_FLOAT32));
  ZvException small = zvFailure([&] { assessor->set_feature_data_ptr("img", buffer.data(), 49151, shape, ZV_DTYPE_FLOAT32); });
  EXPECT_STREQ(small.what(), "Given buffer is too small to hold the requested feature: img");
  EXPECT_EQ(small.status(), ZV_STATUS_SIZE_MISMATCH);
  // 2^32 x 2^32 x 4 elements x 4 bytes wraps to 0 in 64 bits, which would fit any buffer; the load
  // must still refuse it with SIZE_MISMATCH.
  ZvException overflow = zvFailure([&] {
    assessor->set_feature_data_ptr("img", buffer.data(), 49152, {1ull << 32, 1ull << 32, 4}, ZV_DTYPE_FLOAT32);
  });
  EXPECT_EQ(overflow.status(), ZV_STATUS_SIZE_MISMATCH);
  ZvException unknown = zvFailure([&] { assessor->set_feature_data_ptr("x", buffer.data(), 49152, shape, ZV_DTYPE_FLOAT32); });
  EXPECT_STREQ(unknown.what(), "Invalid feature name received, cant find feature named: x");
  EXPECT_EQ(unknown.status(), ZV_STATUS_INVALID_ARGUMENT);
  try {
    // An unknown dtype value fails in the dtype size lookup with a std::runtime_error, not a
    // ZvException.
    assessor->set_feature_data_ptr("img", buffer.data(), 49152, shape, static_cast<EZolvexDataType>(9));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cant get sizeof for zolvex dtype, missing map");
  }
  try {
    // An unknown name surfaces as std::out_of_range from the map lookup, with the exact text this
    // test expects.
    assessor->get_feature_shape("nope");
    ADD_FAILURE() << "found";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

TEST_F(ModelFiles, InvokeNeedsEveryFeatureBound) {
  auto assessor = DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata), ZV_DELEGATE_XNNPACK);
  ZvException none = zvFailure([&] { assessor->invoke(); });
  // Every missing feature is listed, each followed by ", ", including the last one, in the order
  // a, b, y.
  EXPECT_STREQ(none.what(), "Cannot invoke, missing data for features: a, b, y, ");
  EXPECT_EQ(none.status(), ZV_STATUS_INVALID_ARGUMENT);
  Fc fc;
  assessor->set_feature_data_ptr("b", fc.b.data(), sizeof fc.b, {1, 2}, ZV_DTYPE_FLOAT32);
  // After b is bound, only a and y are still reported.
  EXPECT_STREQ(zvFailure([&] { assessor->invoke(); }).what(), "Cannot invoke, missing data for features: a, y, ");
}

TEST_F(ModelFiles, ShapeUpdatesAndAllocationHappenOnce) {
  auto assessor = DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata), ZV_DELEGATE_XNNPACK);
  Fc fc;
  // A shape update needs an existing binding and is refused with FAILURE before one exists.
  ZvException unbound = zvFailure([&] { assessor->update_feature_shape("a", {1, 3}); });
  EXPECT_STREQ(unbound.what(), "Can't update feature shape to a feature that is not yet set, feature: a");
  EXPECT_EQ(unbound.status(), ZV_STATUS_FAILURE);
  fc.bind(*assessor);
  EXPECT_STREQ(zvFailure([&] { assessor->update_feature_shape("y", {1, 2}); }).what(),
               "Can't update shape to an output feature, feature: y");
  // {1, 4} floats need 16 bytes but a's buffer is 12, so the update is refused; the status here is
  // FAILURE, not the SIZE_MISMATCH that binding uses.
  ZvException large = zvFailure([&] { assessor->update_feature_shape("a", {1, 4}); });
  EXPECT_STREQ(large.what(), "Given buffer is too small to hold the requested feature: a");
  EXPECT_EQ(large.status(), ZV_STATUS_FAILURE);

  // Tensors are allocated on the first invoke only; the second invoke must not allocate again.
  uint64_t allocations = TflrtGetCounters().tensor_allocations;
  assessor->invoke();
  assessor->invoke();
  EXPECT_EQ(TflrtGetCounters().tensor_allocations, allocations + 1);

  // {3} still needs 12 bytes, so the update is accepted, but invoke compares dimensions and
  // refuses because it cannot resize; restoring {1, 3} makes invoke work again.
  assessor->update_feature_shape("a", {3});
  ZvException resize = zvFailure([&] { assessor->invoke(); });
  EXPECT_STREQ(resize.what(), "Resize is not yet implemented, please insert the input with matching shape");
  EXPECT_EQ(resize.status(), ZV_STATUS_FAILURE);
  assessor->update_feature_shape("a", {1, 3});
  EXPECT_NO_THROW(assessor->invoke());
}

TEST_F(ModelFiles, RuntimeFailuresAreReported) {
  auto assessor = DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata), ZV_DELEGATE_XNNPACK);
  Fc fc;
  fc.bind(*assessor);
  // One allocation failure is armed; it is consumed by the next invoke.
  TflrtInjectFailures(1, 0);
  ZvException allocation = zvFailure([&] { assessor->invoke(); });
  EXPECT_STREQ(allocation.what(), "Allocation of TFLite model failed.");
  EXPECT_EQ(allocation.status(), ZV_STATUS_INVALID_OBJECT);
  // The failed allocation is not remembered as done, so this invoke allocates again and gives the
  // normal result.
  assessor->invoke();  // allocation is retried
  EXPECT_FLOAT_EQ(fc.y[0], 16.5f);

  fc.y = {-1, -1};
  // One invocation failure; the sentinel -1 in y shows that outputs are copied only after a
  // successful run.
  TflrtInjectFailures(0, 1);
  ZvException invocation = zvFailure([&] { assessor->invoke(); });
  EXPECT_STREQ(invocation.what(), "Invocation of TFLite model failed.");
  EXPECT_EQ(invocation.status(), ZV_STATUS_FAILURE);
  EXPECT_EQ(fc.y[0], -1.f) << "outputs of a failed run must not be copied";
}

TEST_F(ModelFiles, CopiesNeverRunPastTheCallersBuffer) {
  auto assessor = DLAssessmentFactory::get_assessor_from_file(pack(kFcMetadata), ZV_DELEGATE_XNNPACK);
  Fc fc;
  fc.bind(*assessor);
  // The output declared as three int8 values: big enough for what it claims,
  // far too small for the 8 bytes of the tensor.
  std::array<uint8_t, 16> guarded{};
  // Three bytes for three int8 values passes the binding check, but the tensor holds two floats, 8
  // bytes in all, so the copy at invoke time must be refused.
  assessor->set_feature_data_ptr("y", guarded.data(), 3, {3}, ZV_DTYPE_INT8);
  ZvException e = zvFailure([&] { assessor->invoke(); });
  EXPECT_STREQ(e.what(), "Given buffer is too small to hold the requested feature: y");
  EXPECT_EQ(e.status(), ZV_STATUS_SIZE_MISMATCH);
  // An array that is still all zero proves nothing was written into the buffer before the size
  // check failed.
  EXPECT_EQ(guarded, (std::array<uint8_t, 16>{}));
}

// Empty output maps are allowed, so a graph with just one mapped input is enough to query a dtype.
TEST_F(ModelFiles, TensorTypesMapToFeatureTypes) {
  std::string meta = R"({"input_map":{"x":"x"},"input_index_map":{"x":"0"},"output_map":{},"output_index_map":{}})";
  const std::pair<tflfmt::TensorType, EZolvexDataType> mapped[] = {
      {tflfmt::TensorType::FLOAT32, ZV_DTYPE_FLOAT32}, {tflfmt::TensorType::INT32, ZV_DTYPE_INT32},
      {tflfmt::TensorType::UINT8, ZV_DTYPE_UINT8},     {tflfmt::TensorType::INT64, ZV_DTYPE_INT64},
      {tflfmt::TensorType::INT16, ZV_DTYPE_INT16},     {tflfmt::TensorType::INT8, ZV_DTYPE_INT8},
  };
  for (auto [type, expected] : mapped) {
    auto assessor = DLAssessmentFactory::get_assessor_from_file(pack(meta, passThrough(type, {2})), ZV_DELEGATE_XNNPACK);
    EXPECT_EQ(assessor->get_feature_dtype("x"), expected);
  }
  // A FLOAT16 tensor loads without error; only the dtype query refuses it, with INVALID_ARGUMENT.
  auto half = DLAssessmentFactory::get_assessor_from_file(pack(meta, passThrough(tflfmt::TensorType::FLOAT16, {2})),
                                                          ZV_DELEGATE_XNNPACK);
  ZvException e = zvFailure([&] { half->get_feature_dtype("x"); });
  EXPECT_STREQ(e.what(), "Cant convert TF data type to sdk data dtype");
  EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(ModelFiles, GazeModelKindFromInputNames) {
  auto config = [&](const std::vector<std::string>& names) {
    json map = json::object();
    for (const auto& n : names) map[n] = n;
    // Config reading uses only the metadata's input_map names, so an empty model vector is enough.
    return DLAssessmentFactory::get_assessor_config_from_file(pack(json{{"input_map", map}}.dump(), {}));
  };
  const std::vector<std::string> plain{"eye_left_img_square", "eye_right_img_square", "face_location", "face_rotation"};
  const std::vector<std::string> oneSet{"ref_diff_ground_truth",          "target_diff_eye_left_img_square",
                                        "ref_diff_eye_left_img_square",   "target_diff_eye_right_img_square",
                                        "ref_diff_eye_right_img_square",  "target_diff_face_location",
                                        "ref_diff_face_location"};
  std::vector<std::string> threeSets = oneSet;
  for (const char* n : {"ref_diff_ground_truth_2", "ref_diff_ground_truth_3", "ref_diff_eye_left_img_square_2",
                        "ref_diff_eye_left_img_square_3", "ref_diff_eye_right_img_square_2",
                        "ref_diff_eye_right_img_square_3", "ref_diff_face_location_2", "ref_diff_face_location_3",
                        "target_diff_face_rotation", "ref_diff_face_rotation", "ref_diff_face_rotation_2",
                        "ref_diff_face_rotation_3"})
    threeSets.push_back(n);
  // Plain eye, face-location and face-rotation names give model type 0 with no references.
  AssessorConfig_t c = config(plain);
  EXPECT_EQ(c.model_type, 0u);
  EXPECT_EQ(c.number_of_references, 0u);
  // Each reference set adds _2 and _3 copies of the ref_diff names, so three sets give 3
  // references; the rotation names are only in this set.
  c = config(threeSets);
  EXPECT_EQ(c.model_type, 1u);
  EXPECT_EQ(c.number_of_references, 3u);
  c = config(oneSet);
  EXPECT_EQ(c.model_type, 1u);
  EXPECT_EQ(c.number_of_references, 1u);
  // Dropping ref_diff_face_location leaves an incomplete reference set, and the config is refused
  // with FAILURE.
  std::vector<std::string> partial(oneSet.begin(), oneSet.end() - 1);
  ZvException e = zvFailure([&] { config(partial); });
  EXPECT_STREQ(e.what(), "Can not create assessor - Can not create config from file.");
  EXPECT_EQ(e.status(), ZV_STATUS_FAILURE);
}

}  // namespace
