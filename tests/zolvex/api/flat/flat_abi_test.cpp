// The flat interface as other modules see libzolvex.so: every function of
// the header exported under its plain name, zv_set_head_pose under its one
// decorated name, all of them on the reviewed export list; and the plug-in
// binding zv_create_context to find the library's module.

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tools/common/commandOutput.h"

namespace {

constexpr const char* kSetHeadPose =
    "_Z16zv_set_head_posePK14ZvInput_structjPK17ZvHeadPose_struct18ZvImageFormat_enum";

using tarsin::testing::output_of;

// Names of `nm -D` lines ("address type name" or "type name").
std::set<std::string> symbols(const std::string& nmOutput) {
  std::set<std::string> names;
  std::istringstream lines(nmOutput);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line.substr(line.rfind(' ') + 1));
  return names;
}

// The C functions the header declares.
std::set<std::string> declared_functions() {
  std::ifstream header(ZOLVEX_FLAT_HEADER);
  const std::string text((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
  const std::regex declaration(R"(ZV_API\s+\w+\s+(zv_\w+)\s*\()");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(FlatExports, EveryDeclaredFunctionIsExportedAndOnTheList) {
  const std::set<std::string> exported = symbols(output_of("nm -D --defined-only " ZOLVEX_LIBRARY));
  std::set<std::string> allowed;
  std::ifstream list(ZOLVEX_EXPORT_LIST);
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') allowed.insert(line);

  std::set<std::string> declared = declared_functions();
  ASSERT_EQ(declared.size(), 79u) << "all of the flat interface";
  ASSERT_TRUE(declared.erase("zv_set_head_pose"));
  std::set<std::string> exportedPlain;
  for (const std::string& name : exported)
    if (name.rfind("zv_", 0) == 0) exportedPlain.insert(name);
  EXPECT_EQ(exportedPlain, declared);
  for (const std::string& name : declared) EXPECT_TRUE(allowed.count(name)) << "not on the list: " << name;

  // C++ linkage, so decorated: pinned, as clients bind this exact name.
  EXPECT_TRUE(exported.count(kSetHeadPose));
  EXPECT_TRUE(allowed.count(kSetHeadPose));
  EXPECT_FALSE(exported.count("zv_set_head_pose"));
}

#ifdef ZOLVEX_PLUGIN
TEST(FlatExports, ThePluginFindsTheLibraryThroughZvCreateContext) {
  const std::set<std::string> undefined = symbols(output_of("nm -D --undefined-only " ZOLVEX_PLUGIN));
  EXPECT_TRUE(undefined.count("zv_create_context"));
}
#endif

}  // namespace
