// Packs metadata JSON and a .tflite model into an encrypted model file.
//
//   zv_pack_model <metadata.json> <model.tflite> <output>
//
// The metadata is checked to be a JSON object and written compactly.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dl_assessment.h"
#include "tools/common/usage.h"

namespace {

// Reads the whole file as raw bytes; false only if it cannot be opened or the read hits a stream
// error, so an empty file yields true and an empty vector.
bool readFile(const std::string& path, std::vector<char>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

constexpr char kUsage[] =
    "usage: zv_pack_model <metadata.json> <model.tflite> <output>\n"
    "Writes the encrypted model file ([u32 L][metadata JSON][.tflite]) the library loads.\n";

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc != 4) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "3"));
  }
  std::vector<char> metadataText, model;
  if (!readFile(argv[1], metadataText)) {
    std::cerr << "zv_pack_model: cannot read " << argv[1] << "\n";
    return 1;
  }
  if (!readFile(argv[2], model)) {
    std::cerr << "zv_pack_model: cannot read " << argv[2] << "\n";
    return 1;
  }
  try {
    // Invalid or empty JSON throws a parse error, reported by the std::exception handler below.
    auto metadata = nlohmann::json::parse(metadataText.begin(), metadataText.end());
    // Arrays, strings and other non-object values parse fine but are refused here.
    if (!metadata.is_object()) {
      std::cerr << "zv_pack_model: the metadata must be a JSON object\n";
      return 1;
    }
    // dump() without an indent writes the JSON compactly, with object keys in nlohmann's default
    // sorted order.
    std::vector<char> packed = zolvex::dl_assessment::pack_model_file(metadata.dump(), model);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    // This also catches an output path that could not be opened, as the write then fails.
    if (!out) {
      std::cerr << "zv_pack_model: cannot write " << argv[3] << "\n";
      return 1;
    }
  } catch (const zolvex::ZvException& e) {
    std::cerr << "zv_pack_model: " << e.what() << " (status " << e.status() << ")\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "zv_pack_model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
