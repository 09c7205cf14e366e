/*
 * Tests the typed ZeroMQ helpers over an inproc PAIR made by MakeInprocPair. Send and Recv carry
 * one value whose message size must match the type exactly. RecvMore first requires another part
 * to follow, and DiscardRemainingParts drains the rest of a multipart message. Failures throw
 * ProtocolError, with text naming the demangled type and sizes. ProtocolErrorText returns that
 * text and records a failure if nothing is thrown.
 */
#include "common/zmqUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsin {
namespace {

using ::testing::HasSubstr;

// A connected inproc PAIR, as the background threads use them.
class ZmqUtilsTest : public ::testing::Test {
 protected:
  // MakeInprocPair binds one socket and connects the other on an endpoint that starts with the
  // given prefix.
  void SetUp() override { MakeInprocPair(context_, "zmqUtilsTest", sender_, receiver_); }

  // Every part but the last carries sndmore, so the list arrives as one multipart message.
  void SendParts(const std::vector<std::string>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      sender_.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

  std::string RecvString() {
    zmq::message_t message;
    EXPECT_TRUE(receiver_.recv(message));
    return message.to_string();
  }

  zmq::context_t context_;
  zmq::socket_t sender_;
  zmq::socket_t receiver_;
};

template <typename F>
std::string ProtocolErrorText(F&& f) {
  try {
    f();
  } catch (const ProtocolError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ProtocolError";
  return {};
}

// Recv reads a fresh message. RecvMore checks that the current part has more to come, then reads
// the next part, so the uint8_t sent after the sndmore uint16_t is read with RecvMore and is the
// last part.
TEST_F(ZmqUtilsTest, SendAndRecvCarryOneValueOfExactSize) {
  Send<int32_t>(sender_, -7);
  Send<uint16_t>(sender_, 0xBEEF, zmq::send_flags::sndmore);
  Send<uint8_t>(sender_, 3);
  zmq::message_t message;
  EXPECT_EQ(Recv<int32_t>(receiver_, message), -7);
  EXPECT_EQ(Recv<uint16_t>(receiver_, message), 0xBEEF);
  EXPECT_EQ(RecvMore<uint8_t>(receiver_, message), 3);
  EXPECT_FALSE(message.more());
}

// The text gives the actual and expected byte counts: "abc" is 3 bytes, against 4 for int32_t.
TEST_F(ZmqUtilsTest, WrongSizeNamesTypeSizeAndExpectedSize) {
  SendParts({"abc"});
  zmq::message_t message;
  EXPECT_THAT(ProtocolErrorText([&] { Recv<int32_t>(receiver_, message); }),
              HasSubstr("Failed to recv \"int\": wrong size 3, expected 4"));

  // The profiling switch is one byte read as bool: the name must read "bool",
  // and the throw is located in RecvMore.
  SendParts({"t", "xy"});
  ASSERT_TRUE(receiver_.recv(message));
  const std::string text = ProtocolErrorText([&] { RecvMore<bool>(receiver_, message); });
  EXPECT_THAT(text, HasSubstr("Failed to recv \"bool\": wrong size 2, expected 1"));
  EXPECT_THAT(text, HasSubstr("tarsin::RecvMore"));
}

// The leading "t" part gives RecvMore a following part to read.
TEST_F(ZmqUtilsTest, AnyNonZeroByteIsTrue) {
  const struct {
    uint8_t byte;
    bool on;
  } cases[] = {{0x00, false}, {0x01, true}, {0x05, true}, {0xFF, true}};
  for (const auto& c : cases) {
    sender_.send(zmq::str_buffer("t"), zmq::send_flags::sndmore);
    sender_.send(zmq::buffer(&c.byte, 1));
    zmq::message_t message;
    ASSERT_TRUE(receiver_.recv(message));
    EXPECT_EQ(RecvMore<bool>(receiver_, message), c.on) << int(c.byte);
  }
}

// Both the untyped and the typed forms throw when the current part is the last one.
TEST_F(ZmqUtilsTest, RecvMoreAfterLastPartIsProtocolError) {
  SendParts({"only"});
  zmq::message_t message;
  ASSERT_TRUE(receiver_.recv(message));
  EXPECT_THAT(ProtocolErrorText([&] { RecvMore(receiver_, message); }),
              HasSubstr("Unexpected protocol: more messages expected"));
  EXPECT_THAT(ProtocolErrorText([&] { RecvMore<int32_t>(receiver_, message); }),
              HasSubstr("Unexpected protocol: more messages expected"));
}

// The untyped form receives the next part into message and returns its byte count.
TEST_F(ZmqUtilsTest, RecvMoreReturnsSizeOfNextPart) {
  SendParts({"a", "hello"});
  zmq::message_t message;
  ASSERT_TRUE(receiver_.recv(message));
  EXPECT_EQ(RecvMore(receiver_, message), std::optional<size_t>(5));
  EXPECT_EQ(message.to_string(), "hello");
}

// Draining from the first of three parts stops after "c", so the separate message "d" is still
// queued.
TEST_F(ZmqUtilsTest, DiscardStopsAtTheMessageBoundary) {
  SendParts({"a", "b", "c"});
  SendParts({"d"});
  zmq::message_t message;
  ASSERT_TRUE(receiver_.recv(message));
  DiscardRemainingParts(message, receiver_, false);
  EXPECT_FALSE(message.more());
  EXPECT_EQ(RecvString(), "d");

  // On a last part it receives nothing.
  SendParts({"e"});
  SendParts({"f"});
  ASSERT_TRUE(receiver_.recv(message));
  // On the single-part message "e" nothing more is received, so "f" stays queued.
  DiscardRemainingParts(message, receiver_, true);
  EXPECT_EQ(RecvString(), "f");
}

// Two pairs made with the same prefix get different endpoints, so their messages never cross.
TEST_F(ZmqUtilsTest, InprocPairsGetDistinctEndpoints) {
  zmq::socket_t a1, a2, b1, b2;
  const std::string first = MakeInprocPair(context_, "x", a1, a2);
  const std::string second = MakeInprocPair(context_, "x", b1, b2);
  EXPECT_NE(first, second);
  EXPECT_THAT(first, ::testing::StartsWith("inproc://x"));

  b1.send(zmq::str_buffer("stop"));
  zmq::message_t message;
  ASSERT_TRUE(b2.recv(message));
  EXPECT_EQ(message.to_string(), "stop");
  // Nothing crossed into the other pair.
  EXPECT_FALSE(a2.recv(message, zmq::recv_flags::dontwait));
}

// A second call replaces the sockets already held with a new pair whose ends are connected to each
// other.
TEST_F(ZmqUtilsTest, MakeInprocPairReplacesWhatTheOutArgumentsHeld) {
  zmq::socket_t bound, connected;
  MakeInprocPair(context_, "r", bound, connected);
  void* old = bound.handle();
  MakeInprocPair(context_, "r", bound, connected);
  EXPECT_NE(bound.handle(), old);
  bound.send(zmq::str_buffer("x"));
  zmq::message_t message;
  EXPECT_TRUE(connected.recv(message));
}

TEST(ZmqUtilsSendTest, WouldBlockIsProtocolError) {
  // A PUSH with no peer cannot queue: would-block must not pass as success.
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.bind("inproc://zmqUtilsNoPeer");
  EXPECT_THAT(ProtocolErrorText([&] { Send<uint8_t>(push, 1, zmq::send_flags::dontwait); }),
              HasSubstr("Failed to send \"unsigned char\""));
}

// These are the names used in the error texts above, with namespaces kept.
TEST(ZmqUtilsTypeNameTest, NamesAreDemangled) {
  EXPECT_EQ(TypeName<bool>(), "bool");
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<ProtocolError>(), "tarsin::ProtocolError");
}

}  // namespace
}  // namespace tarsin
