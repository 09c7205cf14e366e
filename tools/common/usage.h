#pragma once

// What every command-line tool does with its arguments: --help (or -h)
// prints the usage on stdout and exits 0; a wrong argument prints the reason
// (one line) and the usage on stderr and exits 2.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarsin::tools {

// Exits 0 with the usage on stdout when any argument asks for help.
inline void AnswerHelp(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

// Exits 2 with the reason and the usage on stderr.
[[noreturn]] inline void RejectArguments(const char* usage, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fputs(usage, stderr);
  std::exit(2);
}

// The reasons, worded alike in every tool.
inline std::string UnknownArgument(const std::string& argument) { return "unknown argument " + argument; }
inline std::string MissingValue(const std::string& option) { return "missing value of " + option; }
inline std::string BadValue(const std::string& option, const std::string& value) {
  return "bad value of " + option + ": " + value;
}
inline std::string ArgumentCount(int given, const char* expected) {
  return "wrong number of arguments: " + std::to_string(given) + " (expected " + expected + ")";
}

// The value of the option at argv[*i], for an option the tool knows (so that
// an unknown one is named as such): moves *i onto it, or exits 2 naming the
// option when none follows.
inline const char* TakeValue(int argc, char** argv, int* i, const char* usage) {
  if (*i + 1 >= argc) {
    RejectArguments(usage, MissingValue(argv[*i]));
  }
  return argv[++*i];
}

// For tools whose arguments from `first` on are all operands: refuses the
// first one that looks like an option.
inline void RejectOptions(int argc, char** argv, const char* usage, int first = 1) {
  for (int i = first; i < argc; ++i) {
    if (argv[i][0] == '-') {
      RejectArguments(usage, UnknownArgument(argv[i]));
    }
  }
}

// A whole decimal (or 0x) integer: "12x", "" and out-of-range values fail.
inline bool ParseLong(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE) {
    return false;
  }
  *value = parsed;
  return true;
}

// A whole floating-point number.
inline bool ParseDouble(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace tarsin::tools
