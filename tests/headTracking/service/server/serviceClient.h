#pragma once

// A test client of the running service: discovery through the mDNS querier
// tool, control requests on a REQ socket, and the service program itself run
// in the console or as a command.

#include <unistd.h>  // environ

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "headTracking/service/proto/messageTypes.h"
#include "headTracking/service/proto/service.pb.h"
#include "tools/common/commandOutput.h"
#include "support/serviceProcess.h"
#include "support/spawnProgram.h"

namespace tarsin::head::service::testing {

using tarsin::testing::ReadAll;

struct Endpoints {
  std::string control;
  std::string data;
};

inline std::string RunQuerier(const std::string& arguments) {
  return tarsin::testing::output_of("/usr/bin/python3 '" MDNS_QUERY "' " + arguments + " 2>&1");
}

// Asks until the service answers; nullopt when it has not within a minute.
// A service may still be starting, slowly on a busy machine, and a question
// asked before it listens is lost: each try asks once and waits a second.
inline std::optional<Endpoints> Discover() {
  const std::regex payload("data=(tcp://[0-9.:]+) control=(tcp://[0-9.:]+)");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < giveUp) {
    const std::string output = RunQuerier("--timeout 1");
    std::smatch match;
    if (std::regex_search(output, match, payload)) {
      return Endpoints{match[2], match[1]};
    }
  }
  return std::nullopt;
}

// Discover(), with the service's log in the failure when it never answers
// (then empty endpoints).
inline Endpoints DiscoverOrFail(const std::filesystem::path& log) {
  const auto endpoints = Discover();
  if (!endpoints) {
    ADD_FAILURE() << "no mDNS answer; server log:\n" << ReadAll(log);
    return {};
  }
  return *endpoints;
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

// Whether a frame comes to `subscriber` within `wait`; other data messages
// are read and passed over.
inline bool FrameArrives(zmq::socket_t& subscriber, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    zmq_pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) != 1) {
      continue;
    }
    zmq::message_t type;
    zmq::message_t payload;
    if (subscriber.recv(type) && type.more() && subscriber.recv(payload) &&
        proto::DecodeTypeCode(type.data()) == static_cast<int32_t>(proto::DataMessageType::Frame)) {
      return true;
    }
  }
  return false;
}

// The next error that comes to `subscriber` within `wait`; frames and other
// data messages are passed over.
inline std::optional<proto::Error> NextError(zmq::socket_t& subscriber, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    zmq_pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    if (left.count() <= 0 || zmq::poll(&item, 1, left) != 1) {
      return std::nullopt;
    }
    zmq::message_t type;
    zmq::message_t payload;
    if (subscriber.recv(type) && type.more() && subscriber.recv(payload) &&
        proto::DecodeTypeCode(type.data()) == static_cast<int32_t>(proto::DataMessageType::Error)) {
      proto::Error error;
      if (error.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return error;
      }
    }
  }
}

inline proto::ServerHello Hello(zmq::context_t& context, const std::string& controlEndpoint) {
  zmq::socket_t control(context, zmq::socket_type::req);
  control.set(zmq::sockopt::linger, 0);
  control.connect(controlEndpoint);
  proto::ClientHello hello;
  hello.set_loglevel(3);
  return Request<proto::ServerHello>(control, proto::ClientRequestType::ClientHello, hello.SerializeAsString());
}

#if defined(SERVICE_PROGRAM) && defined(TARSIN_TEST_DIR)
// The service program in the console (runWoCtrl) on the synthetic camera,
// with the test plug-ins when `withPlugin` (else a folder without any: the
// real plug-in beside the program must not be found); its output goes to
// `log`. `settings` ("NAME=value") replace variables of the same name.
// `launcher`, when given, is a program and arguments that exec the service
// (such as prlimit). Returns its process id, or -1.
inline pid_t StartConsoleService(const std::filesystem::path& log, bool withPlugin,
                                 const std::vector<std::string>& settings = {},
                                 const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    environment.emplace_back(*e);
  }
  environment.push_back("THT_REALSENSE_DRIVER=synthetic");
  environment.push_back(std::string("THT_FACE_DETECTOR_DIR=") +
                        (withPlugin ? TARSIN_TEST_DIR : TARSIN_TEST_DIR "/noPlugin"));
  environment.push_back("LD_LIBRARY_PATH=");
  for (const std::string& entry : settings) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(entry);
  }
  if (!launcher.empty()) {
    std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
    arguments.push_back(SERVICE_PROGRAM);
    arguments.push_back("runWoCtrl");
    return tarsin::testing::spawn_logged(launcher[0], std::move(arguments), std::move(environment), log);
  }
  return tarsin::testing::spawn_logged(SERVICE_PROGRAM, {"runWoCtrl"}, std::move(environment), log);
}

// Runs `tarsinHeadTrackingServiceServer <command>` with its service database
// in `folder`/services and its program data in `programData`, on the
// synthetic camera with the test plug-ins. Exit code and output.
inline std::pair<int, std::string> RunServiceCommand(const std::filesystem::path& folder,
                                                     const std::filesystem::path& programData,
                                                     const std::string& command) {
  const std::string line = "env THT_SERVICE_STATE_DIR='" + (folder / "services").string() + "' THT_PROGRAMDATA='" +
                           programData.string() + "' THT_REALSENSE_DRIVER=synthetic THT_FACE_DETECTOR_DIR='" TARSIN_TEST_DIR
                           "' '" SERVICE_PROGRAM "' " + command + " 2>&1";
  auto result = tarsin::testing::run_command(line);
  return {result.exit_code, std::move(result.output)};
}
#endif

}  // namespace tarsin::head::service::testing
