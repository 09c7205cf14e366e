/*
 * Checks how AssetManager turns an asset name into a path, reads its bytes and reports failures.
 * With no options, the root is an assets folder in the parent folder of GetLibraryPath(). Options
 * holding a root use it as it is. Options holding only a symbol make the manager derive the root
 * from the module that contains that symbol, and write that root back into the options. The read
 * tests work in TempDir folders, so each case controls exactly what is on disk.
 */
#include "common/assetManager.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "common/paths.h"
#include "probeModule.h"
#include "support/tempDir.h"

namespace tarsin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AssetManager, RootIsAssetsBesideTheModuleUnlessGiven) {
  auto assets = AssetManager::Create(nullptr);
  const fs::path moduleAssets = ParentFolder(GetLibraryPath()) / "assets";
  EXPECT_EQ(assets->GetAssetPath("x.bin"), moduleAssets / "x.bin");

  // A given root is used unchanged, keeps the name's own subfolder, and is left as it was in the
  // options.
  AssetSearchOptions given{"/opt/data", nullptr};
  EXPECT_EQ(assets->GetAssetPath("sub/x.bin", &given), fs::path("/opt/data/sub/x.bin"));
  EXPECT_EQ(given.searchRoot, fs::path("/opt/data"));

  testing::ProbeModule probe;
  // An empty root plus a symbol triggers derivation; canonical makes PROBE_MODULE_PATH absolute
  // and free of links before it is compared.
  AssetSearchOptions derived{{}, probe.Symbol("ProbeModule_Load")};
  const fs::path probeAssets = fs::canonical(PROBE_MODULE_PATH).parent_path() / "assets";
  EXPECT_EQ(assets->GetAssetPath("y.bin", &derived), probeAssets / "y.bin");
  EXPECT_EQ(derived.searchRoot, probeAssets) << "the derived root is written back";
}

TEST(AssetManager, ReadsBytesAndTextExactlyAsStored) {
  TempDir dir("assets");
  dir.Write("crlf.txt", "a\r\n");
  // The explicit length keeps the embedded zero bytes, which a C-string constructor would stop at.
  const std::string binary("\x00\x01\xFF\x00z", 5);
  dir.Write("nested/blob.bin", binary);
  auto assets = AssetManager::Create(nullptr);
  AssetSearchOptions options{dir.path(), nullptr};

  // The CRLF comes back intact, so text reads translate no line endings.
  EXPECT_EQ(assets->ReadText("crlf.txt", &options), "a\r\n");
  const AssetData data = assets->Read("nested/blob.bin", &options);
  ASSERT_EQ(data.size, binary.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data.get()), data.size), binary);
  // ReadText returns the same bytes as Read, zeros included.
  EXPECT_EQ(assets->ReadText("nested/blob.bin", &options), binary);
}

TEST(AssetManager, ReadFailuresNameTheAssetAndTheThrowSite) {
  TempDir dir("assets");
  dir.Write("empty.bin", "");
  fs::create_directories(dir / "folder.bin");
  ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  const std::string root = dir.path().string();

  // An empty file opens but is refused as invalid at pos=0. A missing file, a folder and a FIFO
  // all fail at opening.
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"missing.bin", "failed to open asset \"missing.bin\" (\"" + root + "/missing.bin\")"},
      {"empty.bin", "invalid asset \"empty.bin\" (\"" + root + "/empty.bin\"): pos=0"},
      {"folder.bin", "failed to open asset \"folder.bin\" (\"" + root + "/folder.bin\")"},
      {"fifo.bin", "failed to open asset \"fifo.bin\" (\"" + root + "/fifo.bin\")"},
  };
  auto assets = AssetManager::Create(nullptr);
  AssetSearchOptions options{dir.path(), nullptr};
  for (const auto& c : cases) {
    for (bool text : {false, true}) {
      try {
        if (text) {
          assets->ReadText(c.name, &options);
        } else {
          assets->Read(c.name, &options);
        }
        ADD_FAILURE() << c.name << " was read";
      } catch (const Exception& e) {
        const std::string what = e.what();
        // rfind at position 0 tests for a prefix: the message must be followed directly by " in
        // tarsin::".
        EXPECT_EQ(what.rfind(c.message + " in tarsin::", 0), 0u) << what;
        // The trailing space after "::Read" stops a ReadText message from passing the Read check.
        EXPECT_NE(what.find(text ? "::ReadText " : "::Read "), std::string::npos) << what;
        EXPECT_NE(what.find("assetManager.cpp:"), std::string::npos) << what;
      }
    }
  }
}

}  // namespace
}  // namespace tarsin
