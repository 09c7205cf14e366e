// What the plug-in file itself must be: exactly two exports, a RUNPATH of
// $ORIGIN and no unique symbols that would keep it from unloading.

#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "headTracking/plugin/pluginHost.h"
#include "tools/common/commandOutput.h"

namespace tarsin::head {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tarsin::testing::output_of;

TEST(PluginBinary, ExportsExactlyItsTwoEntryPoints) {
  const std::string out = output_of("nm -D --defined-only '" + testing::kPluginFile.string() + "'");
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string address, type, name;
  while (lines >> address >> type >> name) {
    names.insert(name);
  }
  EXPECT_THAT(names, ElementsAre("Plugin_CreateZolvexDetector", "Plugin_DeleteZolvexDetector")) << out;
}

TEST(PluginBinary, FindsItsLibraryBesideItself) {
  const std::string out = output_of("readelf -d '" + testing::kPluginFile.string() + "'");
  EXPECT_THAT(out, HasSubstr("(RUNPATH)            Library runpath: [$ORIGIN]")) << out;
  EXPECT_THAT(out, Not(HasSubstr("(RPATH)")));
  EXPECT_THAT(out, HasSubstr("Shared library: [libzolvex.so"));
}

TEST(PluginBinary, HasNoUniqueSymbols) {
  // A STB_GNU_UNIQUE symbol pins a library in memory for good.
  const std::string out = output_of("readelf -W --dyn-syms '" + testing::kPluginFile.string() + "'");
  ASSERT_THAT(out, HasSubstr("Symbol table")) << out;
  EXPECT_THAT(out, Not(HasSubstr("UNIQUE"))) << out;
}

}  // namespace
}  // namespace tarsin::head
