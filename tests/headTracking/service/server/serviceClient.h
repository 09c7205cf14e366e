#pragma once

// A test client of the running service: discovery through the mDNS querier
// tool, and control requests on a REQ socket.

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"

namespace tarsin::head::service::testing {

struct Endpoints {
  std::string control;
  std::string data;
};

inline std::string RunQuerier(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 '" MDNS_QUERY "' " + arguments + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, n);
    }
    pclose(pipe);
  }
  return output;
}

// Asks until the service answers (it may still be starting); nullopt after 20 tries.
inline std::optional<Endpoints> Discover() {
  const std::regex payload("data=(tcp://[0-9.:]+) control=(tcp://[0-9.:]+)");
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string output = RunQuerier("--timeout 1");
    std::smatch match;
    if (std::regex_search(output, match, payload)) {
      return Endpoints{match[2], match[1]};
    }
  }
  return std::nullopt;
}

// One control request and its parsed reply (empty when none came in 10 s).
template <typename Reply>
Reply Request(zmq::socket_t& client, proto::ClientRequestType type, const std::string& payload) {
  const auto code = proto::EncodeTypeCode(static_cast<int32_t>(type));
  client.send(zmq::buffer(code), zmq::send_flags::sndmore);
  client.send(zmq::buffer(payload), zmq::send_flags::none);
  zmq_pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
  EXPECT_EQ(zmq::poll(&item, 1, std::chrono::seconds(10)), 1) << "no reply";
  zmq::message_t reply;
  Reply parsed;
  if (client.recv(reply, zmq::recv_flags::dontwait)) {
    parsed.ParseFromArray(reply.data(), static_cast<int>(reply.size()));
  }
  return parsed;
}

inline proto::ServerHello Hello(zmq::context_t& context, const std::string& controlEndpoint) {
  zmq::socket_t control(context, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(controlEndpoint);
  proto::ClientHello hello;
  hello.set_loglevel(3);
  return Request<proto::ServerHello>(control, proto::ClientRequestType::ClientHello, hello.SerializeAsString());
}

}  // namespace tarsin::head::service::testing
