#pragma once

// What every command-line tool does with its arguments: --help (or -h)
// prints the usage on stdout and exits 0; a wrong argument prints the reason
// (one line) and the usage on stderr and exits 2.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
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

// A whole integer, in decimal, or in hexadecimal after "0x" (a leading 0
// does not make it octal: "010" is 10). "12x", "", " 12" and out-of-range
// values fail.
inline bool ParseLong(const char* text, long* value) {
  if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
    return false;
  }
  const char* digits = (*text == '+' || *text == '-') ? text + 1 : text;
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(text, &end, hex ? 16 : 10);
  if (end == text || *end != '\0' || errno == ERANGE) {
    return false;
  }
  *value = parsed;
  return true;
}

// A whole floating-point number ("1.5x", "", " 1" and overflows fail; "nan"
// and "inf" pass, for callers to refuse where they make no sense).
inline bool ParseDouble(const char* text, double* value) {
  if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE) {
    return false;
  }
  *value = parsed;
  return true;
}

// How every tool reads the number an option takes: the value after the
// option at argv[*i] (see TakeValue), a whole number from `min` to `max`
// (ParseLong), else exits 2 with "bad value of <option>: <value>". A count
// passes a `min` of 0 or more, so that a negative one is refused.
inline long TakeLong(int argc, char** argv, int* i, const char* usage, long min = LONG_MIN, long max = LONG_MAX) {
  const std::string option = argv[*i];
  const char* text = TakeValue(argc, argv, i, usage);
  long value = 0;
  if (!ParseLong(text, &value) || value < min || value > max) {
    RejectArguments(usage, BadValue(option, text));
  }
  return value;
}

// The same for a finite floating-point number.
inline double TakeDouble(int argc, char** argv, int* i, const char* usage) {
  const std::string option = argv[*i];
  const char* text = TakeValue(argc, argv, i, usage);
  double value = 0;
  if (!ParseDouble(text, &value) || !std::isfinite(value)) {
    RejectArguments(usage, BadValue(option, text));
  }
  return value;
}

}  // namespace tarsin::tools
