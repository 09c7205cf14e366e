// Loads an encrypted model file, runs it once on the given inputs and prints
// every output feature.
//
//   zv_run_model <model file> [--delegate 0|1|2] [feature=v1,v2,... | feature=@raw.bin]...
//
// Values are read as the feature's element type; a feature without a value
// is filled with zeros. Delegate: 0 as the metadata says, 1 GPU, 2 XNNPACK.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "tools/common/usage.h"

namespace {

using namespace zolvex;
using namespace zolvex::dl_assessment;

// Bytes per element of each type; uint8, int8 and any other value count as one byte.
size_t elementSize(EZolvexDataType type) {
  switch (type) {
    case ZV_DTYPE_FLOAT32:
    case ZV_DTYPE_INT32: return 4;
    case ZV_DTYPE_INT64: return 8;
    case ZV_DTYPE_INT16: return 2;
    default: return 1;
  }
}

// Indexed by the enum value, so the table must follow the numbering of the types from 0 up to
// ZV_DTYPE_INT8; anything outside prints "?".
const char* typeName(EZolvexDataType type) {
  static const char* kNames[] = {"float32", "int32", "uint8", "int64", "int16", "int8"};
  return type >= 0 && type <= ZV_DTYPE_INT8 ? kNames[type] : "?";
}

// Writes one text value into the buffer as the feature's element type;
// false for text that is no such value (trailing text, out of the type's range).
bool store(std::vector<char>& buffer, size_t index, EZolvexDataType type, const std::string& text) {
  // index counts elements, not bytes; the caller has already sized the buffer for all of them.
  char* p = buffer.data() + index * elementSize(type);
  if (type == ZV_DTYPE_FLOAT32) {
    double v = 0;
    // Magnitudes beyond the largest float are refused instead of turning into infinity, so 1e39
    // fails.
    if (!tarsin::tools::ParseDouble(text.c_str(), &v) || std::fabs(v) > std::numeric_limits<float>::max()) return false;
    const float f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
    return true;
  }
  long v = 0;
  if (!tarsin::tools::ParseLong(text.c_str(), &v)) return false;
  // Checks v against the limits of the sample's type; for int16_t, 40000 fails and -32768 passes.
  const auto fits = [v](auto sample) {
    using T = decltype(sample);
    return v >= static_cast<long>(std::numeric_limits<T>::min()) && v <= static_cast<long>(std::numeric_limits<T>::max());
  };
  switch (type) {
    case ZV_DTYPE_INT32: { if (!fits(int32_t{})) return false; const int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
    case ZV_DTYPE_INT64: { const int64_t x = v; std::memcpy(p, &x, 8); break; }
    case ZV_DTYPE_INT16: { if (!fits(int16_t{})) return false; const int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); break; }
    // uint8 accepts 0 to 255 and so refuses -1; the default branch treats the rest as int8, -128
    // to 127.
    case ZV_DTYPE_UINT8: { if (!fits(uint8_t{})) return false; *p = static_cast<char>(v); break; }
    default: { if (!fits(int8_t{})) return false; *p = static_cast<char>(v); break; }
  }
  return true;
}

std::string show(const std::vector<char>& buffer, size_t index, EZolvexDataType type) {
  const char* p = buffer.data() + index * elementSize(type);
  std::ostringstream out;
  switch (type) {
    case ZV_DTYPE_FLOAT32: { float v; std::memcpy(&v, p, 4); out << v; break; }
    case ZV_DTYPE_INT32: { int32_t v; std::memcpy(&v, p, 4); out << v; break; }
    case ZV_DTYPE_INT64: { int64_t v; std::memcpy(&v, p, 8); out << v; break; }
    case ZV_DTYPE_INT16: { int16_t v; std::memcpy(&v, p, 2); out << v; break; }
    // One-byte values go through int so they print as numbers, not characters.
    case ZV_DTYPE_UINT8: out << static_cast<int>(static_cast<uint8_t>(*p)); break;
    default: out << static_cast<int>(static_cast<int8_t>(*p)); break;
  }
  return out.str();
}

std::string shapeText(const Shape& shape) {
  std::string s = "[";
  // A shape {1,2} prints as "[1,2]" and an empty one as "[]".
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

constexpr char kUsage[] =
    "usage: zv_run_model <model file> [--delegate 0|1|2] [feature=v1,v2,... | feature=@raw.bin]...\n"
    "Runs a packed model once on the given inputs and prints every output.\n";

[[noreturn]] void reject(const std::string& why) { tarsin::tools::RejectArguments(kUsage, why); }

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) reject("no model file given");
  // The model path must come first; a leading option is refused instead of being read as a path.
  if (argv[1][0] == '-') reject(tarsin::tools::UnknownArgument(argv[1]));
  std::string path = argv[1];
  // Stays 0 unless --delegate is given; the cast relies on codes 0 to 2 being the enum's values.
  auto delegate = ZV_DELEGATE_FROM_METADATA;
  std::map<std::string, std::string> values;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--delegate") {
      long code = 0;
      if (!tarsin::tools::ParseLong(tarsin::tools::TakeValue(argc, argv, &i, kUsage), &code) || code < 0 || code > 2)
        reject(tarsin::tools::BadValue(arg, argv[i]));
      delegate = static_cast<TFLiteDelegateType>(code);
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos)
      reject(arg[0] == '-' ? tarsin::tools::UnknownArgument(arg) : "expected feature=values, not " + arg);
    // Split at the first '=', so a value may hold more; a feature given twice keeps its last
    // value.
    values[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  try {
    auto assessor = DLAssessmentFactory::get_assessor_from_file(path, delegate);
    std::map<std::string, std::vector<char>> buffers;
    // Allocates a zeroed buffer sized from the model's shape and type, fills inputs from the
    // command line and registers it; the buffers map keeps each one alive through invoke and
    // printing.
    auto bind = [&](const std::string& name, bool input) {
      Shape shape = assessor->get_feature_shape(name);
      EZolvexDataType type = assessor->get_feature_dtype(name);
      size_t count = 1;
      // The element count is the product of the dimensions: {1,3} gives 3, and an empty shape
      // gives 1.
      for (uint64_t d : shape) count *= static_cast<size_t>(d);
      std::vector<char>& buffer = buffers[name];
      buffer.assign(count * elementSize(type), 0);
      auto it = values.find(name);
      if (input && it != values.end()) {
        // A value starting with '@' names a raw file whose size must match exactly, e.g. 12 bytes
        // for a float32 {1,3} input; a file that cannot be opened reads as empty and fails the
        // same check.
        if (!it->second.empty() && it->second[0] == '@') {
          std::ifstream in(it->second.substr(1), std::ios::binary);
          std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
          if (!in.is_open() || raw.size() != buffer.size())
            throw std::runtime_error("feature " + name + " needs " + std::to_string(buffer.size()) + " bytes from " +
                                     it->second.substr(1));
          buffer = raw;
        } else {
          std::stringstream list(it->second);
          std::string item;
          size_t k = 0;
          while (std::getline(list, item, ',')) {
            if (k >= count) throw std::runtime_error("too many values for feature " + name);
            // Malformed text is a usage error through reject, while a wrong count is thrown and
            // printed without the usage.
            if (!store(buffer, k++, type, item)) reject(tarsin::tools::BadValue(name, item));
          }
          // An empty value list yields no items, so it fails here unless the feature has no
          // elements.
          if (k != count)
            throw std::runtime_error("feature " + name + " needs " + std::to_string(count) + " values, " +
                                     std::to_string(k) + " given");
        }
        // Erased so that what remains afterwards are names the model has no input for; values
        // given for output features are never erased and are reported that way too.
        values.erase(it);
      } else if (input) {
        std::cerr << "zv_run_model: no value for " << name << ", using zeros\n";
      }
      // Registered last, after buffer = raw may have replaced the storage, so the pointer passed
      // is the current one.
      assessor->set_feature_data_ptr(name, buffer.data(), buffer.size(), shape, type);
    };
    for (const auto& name : assessor->get_input_features_names()) bind(name, true);
    // Outputs are bound to zeroed buffers too; the loop below prints what those buffers hold after
    // invoke.
    for (const auto& name : assessor->get_output_features_names()) bind(name, false);
    for (const auto& entry : values) std::cerr << "zv_run_model: the model has no input " << entry.first << "\n";
    assessor->invoke();
    for (const auto& name : assessor->get_output_features_names()) {
      EZolvexDataType type = assessor->get_feature_dtype(name);
      const std::vector<char>& buffer = buffers[name];
      std::cout << name << " " << shapeText(assessor->get_feature_shape(name)) << " " << typeName(type) << ":";
      for (size_t k = 0; k < buffer.size() / elementSize(type); ++k) std::cout << " " << show(buffer, k, type);
      std::cout << "\n";
    }
  } catch (const ZvException& e) {
    std::cerr << "zv_run_model: " << e.what() << " (status " << e.status() << ")\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "zv_run_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
