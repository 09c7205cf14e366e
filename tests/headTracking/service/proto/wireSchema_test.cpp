#include <gtest/gtest.h>

#include <string>

#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"

namespace tarsin::head::service::proto {
namespace {

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) {
    out.pop_back();
  }
  return out;
}

template <typename M, typename Fill>
std::string Encoded(Fill&& fill) {
  M message;
  fill(message);
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return Hex(bytes);
}

TEST(WireSchemaTest, GoldenEncodings) {
  // Held face: the engine's -1 goes out as the 5-byte varint of 0xFFFFFFFF.
  EXPECT_EQ(Encoded<Face>([](Face& f) { f.set_rawfaceindex(static_cast<uint32_t>(int32_t{-1})); }),
            "18 ff ff ff ff 0f");
  // Unknown time base: tag + ten-byte varint of -1; System is a zero value and omitted.
  EXPECT_EQ(Encoded<Timestamp>([](Timestamp& t) { t.set_space(Timestamp_Space_Unknown); }),
            "08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(Encoded<Timestamp>([](Timestamp& t) { t.set_space(Timestamp_Space_System); }), "");
  // Success replies and default hellos are empty parts on the wire.
  EXPECT_EQ(Encoded<ControlResponse>([](ControlResponse& r) { r.set_status(0); }), "");
  EXPECT_EQ(Encoded<ClientHello>([](ClientHello&) {}), "");
  EXPECT_EQ(Encoded<ControlResponse>([](ControlResponse& r) {
              r.set_status(8);
              r.set_message("x");
            }),
            "08 08 12 01 78");
  // Both status fields carry the same bytes for the codes the service sends.
  EXPECT_EQ(Encoded<Error>([](Error& e) { e.set_status(10); }), "08 0a");
  EXPECT_EQ(Encoded<ControlResponse>([](ControlResponse& r) { r.set_status(10); }), "08 0a");
  EXPECT_EQ(Encoded<DetectedFace>([](DetectedFace& d) { d.mutable_righteye()->set_depth(1.0f); }),
            "0a 05 15 00 00 80 3f");
  EXPECT_EQ(Encoded<MdnsPayload>([](MdnsPayload& p) {
              p.set_datasocketaddress("d");
              p.set_controlsocketaddress("c");
            }),
            "0a 01 64 12 01 63");
}

TEST(WireSchemaTest, ParsingFollowsTheLiteRuntime) {
  ClientHello hello;
  EXPECT_TRUE(hello.ParseFromString(""));
  EXPECT_EQ(hello.loglevel(), 0u);
  EXPECT_EQ(hello.facedetectorbackend(), 0u);

  // Unknown fields are kept and ignored.
  LogLevel level;
  ASSERT_TRUE(level.ParseFromString(std::string("\x08\x03\x78\x01", 4)));
  EXPECT_EQ(level.level(), 3u);

  // Truncated varint, and a string that is not UTF-8.
  EXPECT_FALSE(level.ParseFromString(std::string("\x08\xff", 2)));
  Error error;
  EXPECT_FALSE(error.ParseFromString(std::string("\x12\x01\xff", 3)));
}

TEST(WireSchemaTest, DataMessageTypeNames) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {{0, "frame"}, {1, "error"}, {2, "faceDetectorBackend"}, {3, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DataMessageTypeToString(static_cast<DataMessageType>(c.code)), c.name) << c.code;
  }
}

TEST(WireSchemaTest, TypeCodesAreLittleEndian) {
  const auto bytes = EncodeTypeCode(static_cast<int32_t>(ClientRequestType::Profiling));
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{3, 0, 0, 0}));
  EXPECT_EQ(DecodeTypeCode(bytes.data()), 3);
  const auto minusTwo = EncodeTypeCode(-2);
  EXPECT_EQ(minusTwo, (std::array<uint8_t, 4>{0xfe, 0xff, 0xff, 0xff}));
  EXPECT_EQ(DecodeTypeCode(minusTwo.data()), -2);
}

}  // namespace
}  // namespace tarsin::head::service::proto
