// The shared vector of the class interface: index checks, sharing between
// copies, moves, and the nested instantiations.

#include <zolvex/zv_vector.h>

#include <gtest/gtest.h>

#include "api_test_util.h"

namespace zolvex::common {
namespace {

using zolvex::testing::thrown_by;

// Both element types give the same 32-byte object, so the element type never changes the vector's
// own layout.
static_assert(sizeof(ZvVector<int>) == 32, "vptr, element pointer, shared storage");
static_assert(sizeof(ZvVector<Image>) == 32);

// Each of the four accessors (mutable and const, at and []) reads index 2 correctly and refuses
// three indices past the end.
TEST(ZvVector, IndexChecksOfAtAndSubscript) {
  const int values[] = {4, 5, 6};
  ZvVector<int> v(values, 3);
  const ZvVector<int>& cv = v;
  const struct {
    const char* what;
    std::function<int(std::size_t)> read;
  } kReaders[] = {
      {"at", [&](std::size_t i) { return v.at(i); }},
      {"[]", [&](std::size_t i) { return v[i]; }},
      {"const at", [&](std::size_t i) { return cv.at(i); }},
      {"const []", [&](std::size_t i) { return cv[i]; }},
  };
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.read(2), 6);
    // One past the end, far past it, and the largest size_t value: all three must be refused in
    // the same way.
    for (const std::size_t bad : {std::size_t{3}, std::size_t{1000}, ~std::size_t{0}}) {
      const auto t = thrown_by([&] { r.read(bad); });
      EXPECT_TRUE(t.zv);
      EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
      // The subscript operator is range-checked too and throws the same ZvException as at, unlike
      // std::vector's operator[].
      EXPECT_EQ(t.message, "invalid vector<T> subscript");
    }
  }
}

// Default construction, a zero size and a copy from a null range with count 0 must all give null
// begin and end, not a dangling or zero-length buffer.
TEST(ZvVector, EmptyVectorsHaveNullRange) {
  ZvVector<unsigned int> byDefault;
  ZvVector<unsigned int> sized(0);
  ZvVector<unsigned int> copied(static_cast<const unsigned int*>(nullptr), 0);
  for (ZvVector<unsigned int>* v : {&byDefault, &sized, &copied}) {
    EXPECT_EQ(v->size(), 0u);
    EXPECT_EQ(v->begin(), nullptr);
    EXPECT_EQ(v->end(), nullptr);
    int loops = 0;
    // Any element visited would add at least 1, so 0 proves the loop ran no iterations.
    for (unsigned int x : *v) loops += static_cast<int>(x) + 1;
    EXPECT_EQ(loops, 0);
    EXPECT_EQ(thrown_by([&] { v->at(0); }).status, ZV_STATUS_INVALID_ARGUMENT);
  }
}

// Sized construction value-initialises its elements: every field of a point and of an Image reads
// as zero, null, false or the enum's zero-initialised value.
TEST(ZvVector, SizedVectorsAreValueInitialised) {
  ZvVector<ZvPoint3d_struct> points(2);
  EXPECT_EQ(points[1].x, 0.0);
  EXPECT_EQ(points[1].z, 0.0);

  ZvVector<Image> images(1);
  ASSERT_EQ(images.size(), 1u);
  const Image& image = images[0];
  EXPECT_EQ(image.image.data, nullptr);
  EXPECT_EQ(image.image.width, 0u);
  EXPECT_EQ(image.image.height, 0u);
  EXPECT_EQ(image.image.format, ZV_IMAGE_FORMAT_BGR);
  EXPECT_EQ(image.image.timestamp, 0.0);
  EXPECT_EQ(image.intrinsics.camera_matrix[0], 0.f);
  EXPECT_EQ(image.extrinsics.display_width, 0.0);
  EXPECT_FALSE(image.mirror);
  EXPECT_EQ(image.orientation, ZV_DEVICE_ORIENTATION_NONE);

  // Each inner vector has a storage of its own.
  ZvVector<ZvVector<ZvPoint2d_struct>> nested(2);
  // Pushing into the first inner vector must leave the second at size 0, so sized construction
  // does not give all elements one shared storage.
  nested[0].push_back({1, 2});
  EXPECT_EQ(nested[0].size(), 1u);
  EXPECT_EQ(nested[1].size(), 0u);
}

// Copy construction and copy assignment both join the source's storage; changes through any copy
// show through every other.
TEST(ZvVector, CopiesShareOneStorage) {
  ZvVector<float> first(1);
  ZvVector<float> second(first);
  // After push_back through second, first sees 2 elements (the value-initialised one plus 2.5) and
  // the write of 7 at index 0.
  second.push_back(2.5f);
  second[0] = 7.f;
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], 7.f);
  EXPECT_EQ(first.begin(), second.begin());

  ZvVector<float> third;
  third = first;
  third.push_back(1.f);
  // third joined the same storage, so its push_back brings second to 3 elements.
  EXPECT_EQ(second.size(), 3u);

  // Self-assignment must leave the share as it is, neither released nor doubled.
  third = third;  // keeps its share
  EXPECT_EQ(third.size(), 3u);
  EXPECT_EQ(third.begin(), first.begin());

  // Once the last share goes, the storage goes with it.
  first = ZvVector<float>();
  second = ZvVector<float>();
  EXPECT_EQ(third[2], 1.f);
}

// The outer vector stores a copy of inner that shares its storage, so a push made after insertion
// shows through outer[0].
TEST(ZvVector, NestedElementsShareTheirInnerStorage) {
  ZvVector<ZvVector<ZvPoint2d_struct>> outer;
  ZvVector<ZvPoint2d_struct> inner;
  outer.push_back(inner);
  inner.push_back({3, 4});
  ASSERT_EQ(outer[0].size(), 1u);
  EXPECT_EQ(outer[0][0].y, 4.0);

  ZvVector<ZvVector<Image>> sets(1);
  // A copy taken from an element shares that element's storage, so pushing through alias grows
  // sets[0].
  ZvVector<Image> alias = sets[0];
  alias.push_back(Image{});
  EXPECT_EQ(sets[0].size(), 1u);
}

TEST(ZvVector, MovedFromVectorsReadAsEmptyAndTakeAssignments) {
  const int values[] = {1, 2};
  ZvVector<int> source(values, 2);
  // Kept to check that the move hands over the same buffer instead of copying it.
  const int* storage = source.begin();
  ZvVector<int> target(std::move(source));
  EXPECT_EQ(target.begin(), storage) << "a move takes the storage over";
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.begin(), nullptr);
  EXPECT_EQ(source.end(), nullptr);
  EXPECT_EQ(thrown_by([&] { source.at(0); }).message, "invalid vector<T> subscript");

  // A moved-from vector accepts copy assignment and then shares target's storage, so index 1 reads
  // 2.
  source = target;  // assignment to a moved-from vector
  EXPECT_EQ(source[1], 2);
  ZvVector<int> third;
  third = std::move(source);
  EXPECT_EQ(third.size(), 2u);
  // Self move-assignment must keep the contents; size stays 2.
  third = std::move(third);  // self move keeps it
  EXPECT_EQ(third.size(), 2u);
  // source was moved from again on the line above, so this push starts fresh storage of size 1 and
  // leaves target's two elements as they were.
  source.push_back(9);  // a moved-from vector starts a storage of its own
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(target.size(), 2u);
}

// Move construction keeps a sized double vector's buffer, writes through begin() read back, and a
// zero-sized vector has a null begin.
TEST(ZvVector, DoubleOffersItsFourMembers) {
  ZvVector<double> sized(3);
  ZvVector<double> moved(std::move(sized));
  ASSERT_NE(moved.begin(), nullptr);
  moved.begin()[2] = 1.5;
  EXPECT_EQ(moved.begin()[2], 1.5);
  EXPECT_EQ(ZvVector<double>(0).begin(), nullptr);
}

}  // namespace
}  // namespace zolvex::common
