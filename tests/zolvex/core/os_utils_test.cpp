/*
 * Checks get_string_reg_key against a temporary directory tree from TempRegistryRoot, where each
 * key path is a directory and each value name a file, and checks OSHandler's name, separator and
 * path joining. Each lookup starts from a sentinel output, so a failed read is seen to leave the
 * output untouched. The cases cover trailing line endings, a length limit, embedded NULs, UTF-8
 * conversion to wide strings, missing keys or values, and paths that try to leave the key tree.
 */
#include "zolvex/core/os_utils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_root.h"

namespace zolvex {
namespace {

TEST(Registry, ReadsValuesAsTheWindowsHiveWouldReturnThem) {
  TempRegistryRoot registry;
  // A trailing "\n" here and "\r\n" on the next line are expected to be stripped from the value
  // that is read.
  registry.Set("SOFTWARE/Zolvex/log_level", "ACTIVE_LOG", "DEBUG\n");
  registry.Set("SOFTWARE/Zolvex/t", "crlf", "TRACE\r\n");
  // 511 characters is the longest value expected back; 512 and 600 must read as not found rather
  // than truncated.
  registry.Set("SOFTWARE/Zolvex/t", "max", std::string(511, 'a'));
  registry.Set("SOFTWARE/Zolvex/t", "too_long", std::string(512, 'a'));
  registry.Set("SOFTWARE/Zolvex/t", "far_too_long", std::string(600, 'a'));
  // Five bytes with a NUL in the middle; the expected "ab" shows the read stops at the first NUL.
  registry.Set("SOFTWARE/Zolvex/t", "nul", std::string("ab\0cd", 5));
  // UTF-8 bytes of the wide string expected for the "utf8" case below.
  registry.Set("SOFTWARE/Zolvex/t", "utf8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80");
  // A lead byte with nothing after it is incomplete UTF-8, so the case below expects the read to
  // fail.
  registry.Set("SOFTWARE/Zolvex/t", "bad_utf8", "a\xc3");
  registry.Set("SOFTWARE/Zolvex/t", "empty", "");
  registry.Set("etc", "secret", "outside");  // reachable only through a traversal

  struct Case {
    std::wstring key;
    std::wstring value;
    bool found;
    std::wstring expected;
  };
  // Keys use backslashes. Lookups with ".." components, a doubled separator, an empty key or an
  // empty value name must all fail.
  const std::vector<Case> cases = {
      {L"SOFTWARE\\Zolvex\\log_level", L"ACTIVE_LOG", true, L"DEBUG"},
      {L"SOFTWARE\\Zolvex\\t", L"crlf", true, L"TRACE"},
      {L"SOFTWARE\\Zolvex\\t", L"max", true, std::wstring(511, L'a')},
      {L"SOFTWARE\\Zolvex\\t", L"too_long", false, L""},
      {L"SOFTWARE\\Zolvex\\t", L"far_too_long", false, L""},
      {L"SOFTWARE\\Zolvex\\t", L"nul", true, L"ab"},
      {L"SOFTWARE\\Zolvex\\t", L"utf8", true, L"gr\u00fc\u00df \u20ac \U0001F600"},
      {L"SOFTWARE\\Zolvex\\t", L"bad_utf8", false, L""},
      {L"SOFTWARE\\Zolvex\\t", L"empty", true, L""},
      {L"SOFTWARE\\Zolvex\\missing", L"ACTIVE_LOG", false, L""},
      {L"SOFTWARE\\Zolvex\\log_level", L"MISSING", false, L""},
      {L"SOFTWARE\\Zolvex\\log_level", L"active_log", false, L""},  // case-sensitive
      {L"SOFTWARE\\Zolvex\\log_level", L"", false, L""},
      {L"SOFTWARE\\Zolvex\\t", L"..\\..\\..\\etc\\secret", false, L""},
      {L"SOFTWARE\\..\\..\\etc", L"secret", false, L""},
      {L"SOFTWARE/../../etc", L"secret", false, L""},
      {L"SOFTWARE\\\\Zolvex\\log_level", L"ACTIVE_LOG", false, L""},
      {L"", L"ACTIVE_LOG", false, L""},
  };
  for (const auto& c : cases) {
    // A sentinel value, so a miss can be seen to leave out exactly as it was.
    std::wstring out = L"untouched";
    EXPECT_EQ(get_string_reg_key(c.key, c.value, out), c.found);
    EXPECT_EQ(out, c.found ? c.expected : L"untouched");
  }

  // The narrow overload returns the same value as UTF-8, byte for byte as it was stored.
  std::string narrow = "untouched";
  EXPECT_TRUE(get_string_reg_key("SOFTWARE\\Zolvex\\t", "utf8", narrow));
  EXPECT_EQ(narrow, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(Registry, MissingRootReadsAsMissingValues) {
  TempRegistryRoot registry;
  ::setenv("ZOLVEX_REGISTRY_ROOT", (registry.path() / "nowhere").c_str(), 1);
  std::wstring out = L"kept";
  EXPECT_FALSE(get_string_reg_key(L"SOFTWARE\\Zolvex\\log_level", L"ACTIVE_LOG", out));
  EXPECT_EQ(out, L"kept");
}

TEST(OSHandler, NamesLinuxAndJoinsWithSlashes) {
  const OSHandler os;
  EXPECT_EQ(os.os_name(), "Linux");
  EXPECT_EQ(os.separator(), "/");
  EXPECT_EQ(os.pardir(), "..");
  // create_path joins the parts with the separator and does not normalise them: an empty list
  // gives "", and a part that already ends in '/' gives a doubled slash.
  EXPECT_EQ(os.create_path({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(os.create_path({"a"}), "a");
  EXPECT_EQ(os.create_path({}), "");
  EXPECT_EQ(os.create_path({"a/", "b"}), "a//b");
}

}  // namespace
}  // namespace zolvex
