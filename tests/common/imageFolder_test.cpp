// The players' folder listing: entries that cannot be played are left out,
// each with why, and never cost the folder's good images.

#include "common/imageFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/imageFile.h"
#include "support/tempDir.h"

namespace tarsin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = SkippedEntry::Kind;
using testing::TempDir;

// Only file names are compared, so the expectations do not depend on where the temporary folder
// lives.
std::vector<std::string> Names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    names.push_back(path.filename().string());
  }
  return names;
}

TEST(ImageFolder, LeavesOutWhatCannotBePlayedAndSaysWhy) {
  TempDir dir("image-folder");
  // The contents are never read; a file is listed by its extension alone, and a_upper.JPG shows
  // the extension is matched regardless of case.
  dir.Write("b_good.png", "bytes are not looked at");
  dir.Write("a_upper.JPG", "x");
  dir.Write("notes.txt", "not named like an image: passed over without a word");
  // A link to a good image is listed under the link's own name.
  fs::create_symlink("b_good.png", dir / "c_linked.png");
  // Link targets are relative to the folder: loop.png points at itself, and cycle_a and cycle_b
  // point at each other.
  fs::create_symlink("loop.png", dir / "loop.png");
  fs::create_symlink("cycle_b.png", dir / "cycle_a.png");
  fs::create_symlink("cycle_a.png", dir / "cycle_b.png");
  fs::create_symlink("nowhere.png", dir / "dangling.png");
  // Following this link needs b_good.png to be a folder, so the lookup fails with ENOTDIR and is
  // reported as dangling.
  fs::create_symlink("b_good.png/below.png", dir / "through_a_file.png");
  // The 304-byte target is longer than the usual 255-byte name limit, so the failure lands in
  // kUnreadable rather than among the dangling links.
  fs::create_symlink(std::string(300, 'n') + ".png", dir / "name_too_long.png");
  fs::create_directory(dir / "folder.png");
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);

  const ImageFolder listed = ListImageFolder(dir.path());
  // Images come out sorted by name; entries named like images that cannot be played are not among
  // them.
  EXPECT_THAT(Names(listed.images), ElementsAre("a_upper.JPG", "b_good.png", "c_linked.png"));

  const struct Expected {
    const char* name;
    Kind kind;
    const char* reason;
  } expected[] = {
      {"cycle_a.png", Kind::kLinkLoop, "a loop of links (Too many levels of symbolic links)"},
      {"cycle_b.png", Kind::kLinkLoop, "a loop of links"},
      {"dangling.png", Kind::kDanglingLink, "a link to nothing (No such file or directory)"},
      {"folder.png", Kind::kNotAFile, "not a file"},
      {"loop.png", Kind::kLinkLoop, "a loop of links"},
      {"name_too_long.png", Kind::kUnreadable, "its target cannot be looked at (File name too long)"},
      {"pipe.png", Kind::kNotAFile, "not a file"},
      {"through_a_file.png", Kind::kDanglingLink, "a link to nothing (Not a directory)"},
  };
  // Skipped entries are also sorted by name, so each index meets one expected row. Reasons are
  // checked as substrings because some carry the system's error text.
  ASSERT_EQ(listed.skipped.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(listed.skipped[i].path, dir / expected[i].name);
    EXPECT_EQ(listed.skipped[i].kind, expected[i].kind);
    EXPECT_THAT(listed.skipped[i].reason, HasSubstr(expected[i].reason));
  }
}

// A format the decoder reads but the listing passes over would make a folder
// of such images "no images to play back".
TEST(ImageFolder, ListsEveryFormatTheDecoderReads) {
  TempDir dir("image-folder-formats");
  const cv::Mat grey(6, 8, CV_8UC1, cv::Scalar(255));
  const cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  const struct Case {
    const char* name;
    const cv::Mat& image;
  } cases[] = {{"a.png", grey},  {"b.jpg", colour}, {"c.JPEG", colour}, {"d.bmp", colour}, {"e.pbm", grey},
               {"f.pgm", grey},  {"g.ppm", colour}, {"h.tif", colour},  {"i.TIFF", colour}};
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // imwrite picks the format from the extension, so each file really is in the format its name
    // claims.
    ASSERT_TRUE(cv::imwrite((dir / c.name).string(), c.image)) << c.name;
    names.push_back(c.name);
  }
  // j.gif is neither listed nor reported as skipped, even though its name is that of an image.
  dir.Write("j.gif", "GIF89a");

  const ImageFolder listed = ListImageFolder(dir.path());
  // The expected order is the order written, which is already sorted by name.
  EXPECT_EQ(Names(listed.images), names);
  EXPECT_TRUE(listed.skipped.empty());
  for (const fs::path& image : listed.images) {
    // Reading each file back proves it decodes; cv::Size takes the width first, so 8 by 6 matches
    // the 6-row matrices.
    EXPECT_EQ(ReadImageFile(image, cv::IMREAD_GRAYSCALE).size(), cv::Size(8, 6)) << image;
  }
}

TEST(ImageFolder, AMissingFolderListsNothingAndAFileIsNoFolder) {
  TempDir dir("image-folder-missing");
  // A missing path and a regular file both list nothing and report nothing skipped; Write returns
  // the path of the file it made.
  for (const fs::path& folder : {dir / "missing", dir.Write("image.png", "x")}) {
    SCOPED_TRACE(folder.string());
    const ImageFolder listed = ListImageFolder(folder);
    EXPECT_TRUE(listed.images.empty());
    EXPECT_TRUE(listed.skipped.empty());
  }
}

// Permissions hold for every user but root.
TEST(ImageFolder, ImagesAndFoldersThatMayNotBeReadAreLeftOut) {
  // root bypasses file permissions, so the denials below would not happen.
  if (geteuid() == 0) {
    GTEST_SKIP() << "root reads every file and folder";
  }
  TempDir dir("image-folder-denied");
  dir.Write("good.png", "x");
  // With every permission removed, opening fails with EACCES, and the file is reported as
  // unreadable rather than listed.
  fs::permissions(dir.Write("secret.png", "x"), fs::perms::none);
  const ImageFolder listed = ListImageFolder(dir.path());
  EXPECT_THAT(Names(listed.images), ElementsAre("good.png"));
  ASSERT_EQ(listed.skipped.size(), 1u);
  EXPECT_EQ(listed.skipped[0].kind, Kind::kUnreadable);
  EXPECT_THAT(listed.skipped[0].reason, HasSubstr("cannot be read (Permission denied)"));

  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::none);
  // A folder that cannot be listed yields one skipped entry, whose path is the folder itself.
  const ImageFolder none = ListImageFolder(closed);
  EXPECT_TRUE(none.images.empty());
  ASSERT_EQ(none.skipped.size(), 1u);
  EXPECT_EQ(none.skipped[0].path, closed);
  EXPECT_THAT(none.skipped[0].reason, HasSubstr("cannot be listed (Permission denied)"));
  fs::permissions(closed, fs::perms::owner_all);
}

}  // namespace
}  // namespace tarsin
