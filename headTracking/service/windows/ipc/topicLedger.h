#pragma once

// Which data client holds which topic, kept from the data socket's reports,
// so that past the cap on distinct topics the clients that added them are
// the ones cut off.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "headTracking/service/windows/ipc/connectionGate.h"

namespace tarsin::head::service::ipc {

// Topics the wire uses: everything (the empty topic), the three type codes
// and their prefixes. They are neither counted nor credited.
bool IsWireTopic(std::string_view topic) noexcept;

// One data connection: its descriptor and who holds that descriptor, so a
// number handed on to a newer connection is another client.
struct ClientKey {
  uint32_t fd = 0;
  ConnectionIdentity identity;

  bool operator==(const ClientKey& other) const { return fd == other.fd && identity == other.identity; }
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& key) const noexcept;
};

// Topics with their holders in the order they subscribed. The first holder
// is credited with the topic; when it cancels or leaves, the next one is.
// So no topic that somebody holds is without a client to answer for it,
// however connections pass topics between them.
//
// No lock: its owner serialises the calls.
class TopicLedger {
 public:
  // `key` subscribed to `topic` (again, maybe). Returns its credit now.
  size_t Subscribe(const std::string& topic, const ClientKey& key);
  // `key` cancelled `topic`; nothing when it did not hold it.
  void Cancel(const std::string& topic, const ClientKey& key);
  // The connection went: its topics pass on or go.
  void Leave(const ClientKey& key);

  // Each holder of `topic` that `gone` says left is dropped, as by Leave.
  template <typename Gone>
  void PruneHolders(const std::string& topic, Gone&& gone) {
    const auto it = topics_.find(topic);
    if (it == topics_.end()) {
      return;
    }
    const std::vector<ClientKey> holders = it->second;  // Leave edits the list
    for (const ClientKey& key : holders) {
      if (gone(key)) {
        Leave(key);
      }
    }
  }

  // Every connection the ledger knows: holders and those cut off.
  std::vector<ClientKey> Clients() const;
  // Those cut off that have not gone yet.
  std::vector<ClientKey> CutClients() const;

  size_t Distinct() const { return topics_.size(); }
  // The most distinct topics held at once so far.
  size_t PeakDistinct() const { return peak_; }
  size_t Credit(const ClientKey& key) const;
  // What subscribing to the topics `key` is credited with takes on the wire,
  // in the shortest form: 3 bytes and the topic each.
  size_t CreditBytes(const ClientKey& key) const;
  bool IsCut(const ClientKey& key) const;
  // Marks `key` cut off; false when it was already.
  bool MarkCut(const ClientKey& key);

  // The connections to cut for the count to come back to `cap`: the most
  // credited first, until their credits and those of the connections cut
  // already cover what is over it. A connection with no credit is never
  // among them.
  std::vector<ClientKey> Victims(size_t cap) const;

 private:
  struct Client {
    size_t credit = 0;
    size_t creditBytes = 0;
    bool cut = false;
    std::unordered_set<std::string> topics;
  };

  void Drop(const std::string& topic, const ClientKey& key);
  void Credit(Client& client, const std::string& topic, bool give);

  std::unordered_map<std::string, std::vector<ClientKey>> topics_;
  std::unordered_map<ClientKey, Client, ClientKeyHash> clients_;
  size_t peak_ = 0;
};

}  // namespace tarsin::head::service::ipc
