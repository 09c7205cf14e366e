/*
 * Checks the fake-face codec, which encodes faces into a byte plane and decodes them back. The
 * round trip must be exact for zero, one and three faces. A one-face plane must keep its fixed
 * little-endian layout. Encode must refuse a plane that is too small or missing, and Decode must
 * refuse short, mislabelled or overcounted planes.
 */
#include "compat/realsense/fakeFaceCodec.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarsin::testing::fakeface {
namespace {

// Every field takes a value that depends on base. Faces built from different bases therefore
// differ, and a decoder that mixed them up or dropped one would fail the equality check.
Face MakeFace(double base) {
  Face face;
  face.eyes[0] = {{base + 0.25, base + 1.5}, 0.5f};
  face.eyes[1] = {{base + 30.75, base + 2.0}, 0.0f};
  face.posePosition = {1.0f, -2.0f, 650.0f};
  face.poseAngle = {0.1f, -0.25f, 3.0f};
  return face;
}

TEST(FakeFaceCodec, RoundTripsFacesThroughAPlane) {
  for (size_t count : {0u, 1u, 3u}) {
    std::vector<Face> faces;
    for (size_t i = 0; i < count; ++i) {
      faces.push_back(MakeFace(100.0 * static_cast<double>(i)));
    }
    // The plane carries seven spare bytes filled with 0xAB. The first of them must survive Encode,
    // which shows that Encode writes exactly EncodedSize(count) bytes. Decode is still given the
    // padded length, so bytes after the last face must not disturb it.
    std::vector<uint8_t> plane(EncodedSize(count) + 7, 0xAB);
    ASSERT_TRUE(Encode(faces, plane.data(), plane.size()));
    EXPECT_EQ(plane[EncodedSize(count)], 0xAB) << "wrote past the header";
    auto decoded = Decode(plane.data(), plane.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, faces);
  }
}

TEST(FakeFaceCodec, LayoutIsLittleEndianWithFixedOffsets) {
  Face face;
  face.eyes[0].pixel = {1.0, 0.0};
  face.poseAngle = {0.0f, 0.0f, -2.0f};
  std::vector<uint8_t> plane(EncodedSize(1));
  ASSERT_TRUE(Encode({face}, plane.data(), plane.size()));
  EXPECT_EQ(std::string(plane.begin(), plane.begin() + 8), "FAKEFACE");
  // The face count sits in bytes 8 to 11, low byte first: 1 in byte 8 and 0 in byte 11. The first
  // face therefore starts at byte 12.
  EXPECT_EQ(plane[8], 1);
  EXPECT_EQ(plane[11], 0);
  // 1.0 as float64 is 0x3FF0000000000000: only the top two bytes are set.
  EXPECT_EQ(plane[12 + 6], 0xF0);
  EXPECT_EQ(plane[12 + 7], 0x3F);
  // The last float32 of the face, -2.0f = 0xC0000000.
  EXPECT_EQ(plane[12 + kFaceSize - 1], 0xC0);
  EXPECT_EQ(kFaceSize, 64u);
}

TEST(FakeFaceCodec, RefusesWhatDoesNotFit) {
  std::vector<uint8_t> plane(EncodedSize(1) - 1);
  EXPECT_FALSE(Encode({MakeFace(0)}, plane.data(), plane.size()));
  EXPECT_FALSE(Encode({}, nullptr, 100));

  std::vector<uint8_t> full(EncodedSize(2));
  ASSERT_TRUE(Encode({MakeFace(0), MakeFace(1)}, full.data(), full.size()));
  // The count of 2 asks for EncodedSize(2) bytes, and one byte fewer must be refused rather than
  // read past.
  EXPECT_FALSE(Decode(full.data(), full.size() - 1).has_value()) << "count runs past the plane";
  // The count was 2, 0, 0, 0. Setting bytes 8 and 11 to 0xFF makes it 0xFF0000FF, which claims far
  // more faces than the plane could hold.
  full[8] = 0xFF;
  full[11] = 0xFF;
  EXPECT_FALSE(Decode(full.data(), full.size()).has_value()) << "huge count";

  // The first eight bytes are not the expected magic, and the rest are zero.
  const uint8_t plain[16] = {'N', 'O', 'T', 'A', 'F', 'A', 'C', 'E'};
  EXPECT_FALSE(Decode(plain, sizeof(plain)).has_value());
  // Eleven bytes hold the magic but only three of the four count bytes.
  EXPECT_FALSE(Decode(full.data(), 11).has_value());
  EXPECT_FALSE(Decode(nullptr, 0).has_value());
}

}  // namespace
}  // namespace tarsin::testing::fakeface
