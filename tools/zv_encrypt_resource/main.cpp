// Encrypts or decrypts one resource file with the library's keys.
//
//   zv_encrypt_resource encrypt|decrypt --key <purpose> --stride <n> <input> <output>
//   zv_encrypt_resource calibrator-model <input.json> <output>
//
// purpose: resource, model-file, calibration-model, reference-calibration, default.
// Texts use stride 1, binary model data stride 4.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "tools/common/usage.h"

namespace {

namespace enc = zolvex::encryption;

constexpr char kUsage[] =
    "usage: zv_encrypt_resource encrypt|decrypt --key <purpose> --stride <n> <input> <output>\n"
    "       zv_encrypt_resource calibrator-model <input.json> <output>\n"
    "purpose: resource, model-file, calibration-model, reference-calibration, default\n";

// Declared [[noreturn]], so callers rely on it ending the program after a bad argument.
[[noreturn]] void Reject(const std::string& why) { tarsin::tools::RejectArguments(kUsage, why); }

// Reads the whole file in binary. It returns false when the file cannot be opened or the stream
// goes bad while reading. An empty file gives an empty vector and true.
bool ReadFile(const std::string& path, std::vector<char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Creates missing parent folders first; a failure there is only held in ec and then shows as the
// open or write failing. Existing output is truncated, and success means the final flush left the
// stream good.
bool WriteFile(const std::string& path, const std::vector<char>& data) {
  const std::filesystem::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Reject("no command given");
  }
  try {
    // calibrator-model takes exactly two positional files and accepts no --key or --stride.
    if (args[0] == "calibrator-model") {
      if (args.size() != 3) {
        Reject("calibrator-model takes an input and an output file");
      }
      enc::zolvex_encrypt_calibrator_model(args[1], args[2]);
      return 0;
    }
    if (args[0] != "encrypt" && args[0] != "decrypt") {
      // An unknown first word starting with '-' is reported as an unknown argument, anything else
      // as an unknown command.
      Reject((args[0][0] == '-' ? "unknown argument " : "unknown command ") + args[0]);
    }
    const bool encrypt = args[0] == "encrypt";
    std::string purpose;
    // -1 marks "not given". Any given stride must parse and be at least 1, so a stride below 1
    // after the loop means --stride was never passed.
    long stride = -1;
    std::vector<std::string> files;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Checks that a value follows before consuming it, so args[++i] stays in range.
      if ((arg == "--key" || arg == "--stride") && i + 1 >= args.size()) {
        Reject(tarsin::tools::MissingValue(arg));
      }
      if (arg == "--key") {
        // A repeated --key or --stride keeps the last value.
        purpose = args[++i];
      } else if (arg == "--stride") {
        if (!tarsin::tools::ParseLong(args[++i].c_str(), &stride) || stride < 1) {
          Reject(tarsin::tools::BadValue(arg, args[i]));
        }
      } else if (arg[0] == '-') {
        Reject(tarsin::tools::UnknownArgument(arg));
      } else {
        files.push_back(arg);
      }
    }
    // Maps each purpose name to one of the library's key constants; the keys themselves are only
    // passed on.
    const std::map<std::string, std::string_view> keys = {
        {"resource", enc::keys::kResource},
        {"model-file", enc::keys::kModelFile},
        {"calibration-model", enc::keys::kCalibrationModel},
        {"reference-calibration", enc::keys::kReferenceCalibration},
        {"default", enc::keys::kDefault},
    };
    const auto key = keys.find(purpose);
    if (key == keys.end()) {
      Reject(purpose.empty() ? "--key is needed" : tarsin::tools::BadValue("--key", purpose));
    }
    if (stride < 1) {
      Reject("--stride is needed");
    }
    if (files.size() != 2) {
      Reject("expected an input and an output file");
    }
    std::vector<char> data;
    if (!ReadFile(files[0], data)) {
      std::cerr << "zv_encrypt_resource: cannot read " << files[0] << "\n";
      return 1;
    }
    const std::string keyString(key->second);
    // The stride is at least 1 at this point.
    const auto n = static_cast<unsigned>(stride);
    // The result replaces data whole, and decrypting takes the same key table and stride argument
    // as encrypting.
    data = encrypt ? enc::encrypt_char_vector(data, keyString, n) : enc::decrypt_char_vector(data, keyString, n);
    if (!WriteFile(files[1], data)) {
      std::cerr << "zv_encrypt_resource: cannot write " << files[1] << "\n";
      return 1;
    }
    return 0;
  } catch (const zolvex::ZvException& e) {
    // Library errors from either command, including calibrator-model, are reported with their
    // status, and the program returns 1.
    std::cerr << "zv_encrypt_resource: " << e.what() << " (status " << e.status() << ")\n";
  } catch (const std::exception& e) {
    std::cerr << "zv_encrypt_resource: " << e.what() << "\n";
  }
  return 1;
}
