#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <zmq.hpp>

namespace tarsin::head::mdns {

// Advertises one DNS-SD service type on the loopback interface: announces
// its PTR and TXT records at construction, answers PTR/ANY questions for the
// type while it lives and withdraws the records when destroyed.
class Service {
 public:
  // `txtPayload` is the value of the TXT key "payload" (binary). Throws
  // Exception "invalid service name: ..." or "failed to open mdns socket".
  Service(zmq::context_t& context, std::string_view serviceType, std::string_view txtPayload);
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The service type with a final dot. Throws Exception for an empty type or a
// label that is not 1 to 63 bytes long.
std::string GetValidServiceName(std::string_view serviceType);

// "A", "PTR", "TXT", "AAAA", "SRV", "ANY", else "UNKNOWN".
std::string_view RecordTypeToString(uint16_t type) noexcept;

}  // namespace tarsin::head::mdns
