// Packs whitespace-separated numbers from a text file into float32
// little-endian binary, the layout of the library's binary model resources.
//
//   zv_pack_floats [--count <n>] <input.txt> <output.bin>
//
// Lines starting with '#' are comments. With --count the input must hold
// exactly n numbers.

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "tools/common/usage.h"

namespace {

constexpr char kUsage[] =
    "usage: zv_pack_floats [--count <n>] <input.txt> <output.bin>\n"
    "Packs the whitespace-separated numbers of the text file as little-endian float32;\n"
    "--count makes a different number of values an error.\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  std::vector<std::string> files;
  // -1 stands for no --count; the count check below runs only for non-negative values.
  long expected = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count") {
      expected = tarsin::tools::TakeLong(argc, argv, &i, kUsage, 0);
    } else if (arg[0] == '-') {
      tarsin::tools::RejectArguments(kUsage, tarsin::tools::UnknownArgument(arg));
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    tarsin::tools::RejectArguments(kUsage, "expected an input and an output file");
  }

  std::ifstream in(files[0]);
  if (!in) {
    std::cerr << "zv_pack_floats: cannot read " << files[0] << "\n";
    return 1;
  }
  std::vector<float> values;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Only a '#' in the first column marks a comment; an indented one fails as not a number.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    // The classic locale keeps '.' as the decimal point whatever the global locale is.
    fields.imbue(std::locale::classic());
    double value = 0;
    while (fields >> value) values.push_back(static_cast<float>(value));
    // Reading stops at the first failure, and only a line consumed to its end sets eof, so "1 2x"
    // is reported while trailing spaces are not.
    if (!fields.eof()) {
      std::cerr << "zv_pack_floats: " << files[0] << ":" << number << ": not a number\n";
      return 1;
    }
  }
  if (expected >= 0 && values.size() != static_cast<std::size_t>(expected)) {
    std::cerr << "zv_pack_floats: " << files[0] << " holds " << values.size() << " numbers, expected " << expected
              << "\n";
    return 1;
  }

  // An input with no numbers gives an empty output file unless --count asks for more.
  std::vector<char> bytes(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]);
    // Bytes go out lowest first whatever the host order: 1.0f, bits 0x3F800000, becomes 00 00 80
    // 3F.
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that could not be opened also fails here, since the write and flush then fail too.
  if (!out.flush()) {
    std::cerr << "zv_pack_floats: cannot write " << files[1] << "\n";
    return 1;
  }
  return 0;
}
