// What libzolvex.so shows to other modules: its exports, its SONAME, the
// shared vector's code staying inside it, catches across modules, and a
// host's own logger left alone.

#include <dlfcn.h>

#include <zolvex/zolvex.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tools/common/commandOutput.h"
#include "support/tempDir.h"

namespace {

using tarsin::testing::output_of;

// Splits on newlines and drops empty lines, so blank output lines and a trailing newline give no
// entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ZolvexAbi, ClientObjectHoldsOnlyUndefinedVectorSymbols) {
  // -C demangles the names so the "ZvVector" search matches template names; each matching line
  // must start with the blank address and "U" of an undefined symbol, and a defined (T, W) entry
  // would mean vector code was instantiated in the client.
  const auto lines = lines_of(output_of("nm -C " ZOLVEX_VECTOR_CLIENT_OBJECT));
  int vectorSymbols = 0;
  for (const std::string& line : lines) {
    if (line.find("ZvVector") == std::string::npos) continue;
    ++vectorSymbols;
    // "                 U zolvex::common::ZvVector<int>::at(unsigned long)"
    EXPECT_EQ(line.rfind("                 U ", 0), 0u) << line;
  }
  // Guards against a vacuous pass: with no vector symbols the loop above would check nothing.
  EXPECT_GT(vectorSymbols, 10) << "the client uses the vector";
}

// The exports are a reviewed list: a change here is a change of the ABI.
TEST(ZolvexAbi, ExportsMatchTheAllowList) {
  std::set<std::string> exported;
  for (const std::string& line : lines_of(output_of("nm -D --defined-only " ZOLVEX_LIBRARY))) {
    // nm prints "address type name"; the name is the text after the last space.
    exported.insert(line.substr(line.rfind(' ') + 1));
  }
  std::set<std::string> allowed;
  std::ifstream list(ZOLVEX_EXPORT_LIST);
  ASSERT_TRUE(list.is_open());
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') allowed.insert(line);

  // Checked both ways, so an unlisted export and a listed name that vanished each fail.
  for (const std::string& name : exported) EXPECT_TRUE(allowed.count(name)) << "not on the list: " << name;
  for (const std::string& name : allowed) EXPECT_TRUE(exported.count(name)) << "no longer exported: " << name;
  EXPECT_TRUE(exported.count("_ZTIN6zolvex9exception11ZvExceptionE")) << "the exception's typeinfo";
}

TEST(ZolvexAbi, SonameAndLinkName) {
  // The expected text includes objdump's column padding for the dynamic section's SONAME entry.
  EXPECT_NE(output_of("objdump -p " ZOLVEX_LIBRARY).find("SONAME               libzolvex.so.0"), std::string::npos);
}

TEST(ZolvexAbi, ExceptionThrownInTheLibraryIsCaughtInOtherModules) {
  // In this executable.
  try {
    zolvex::ZolvexContext context;
    // An empty resources path makes the constructor throw INVALID_ARGUMENT before the temporary
    // exists.
    zolvex::FaceDetector(context, zolvex::FaceDetectorConfig(), "");
    ADD_FAILURE() << "no exception";
  } catch (const zolvex::exception::ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
  }

  // In a module loaded privately, as the engine loads the plug-in.
  void* module = ::dlopen(ZOLVEX_CATCH_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Probe = int (*)(char*, unsigned);
  auto probe = reinterpret_cast<Probe>(::dlsym(module, "zolvex_test_catch_probe"));
  ASSERT_NE(probe, nullptr);
  char message[256] = {};
  // The probe passes a null path, copies what() into the buffer (truncated to its size by
  // snprintf) and returns the status.
  EXPECT_EQ(probe(message, sizeof message), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(message, "Failed to create face detector with status: Invalid resources path");
  ::dlclose(module);
}

TEST(ZolvexAbi, HostLoggerIsLeftAlone) {
  std::ostringstream hostOutput;
  auto host = std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::ostream_sink_mt>(hostOutput));
  host->set_level(spdlog::level::trace);
  host->set_pattern("%v");
  // Installed before any context exists, so the check afterwards shows whether the library
  // replaced or reconfigured it.
  spdlog::set_default_logger(host);

  tarsin::testing::TempDir dir("zolvex-log");
  {
    zolvex::ZolvexContext context;
    context.set_logger_file((dir.path() / "zolvexLog.txt").c_str());
  }
  // After the context is destroyed, the default must still be the host's logger at trace level
  // with the "%v" pattern, so the line reads exactly "after\n".
  EXPECT_EQ(spdlog::default_logger()->name(), "host");
  EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::trace);
  spdlog::info("after");
  EXPECT_EQ(hostOutput.str(), "after\n");
  EXPECT_EQ(spdlog::get("zolvex_logger"), nullptr);
  // Clears spdlog's registry so the host logger does not outlive this test.
  spdlog::drop_all();
}

}  // namespace
