/*
 * Keeps two maps in step for the data socket: each topic with the connections holding it, in
 * subscribe order, and each connection with its topics, its credit count and bytes, and whether it
 * is cut off. Subscribe, Cancel, Leave and PruneHolders change holdings, and Drop passes a topic's
 * credit from its first holder to the next. Victims then reads the credits to pick which
 * connections to cut when distinct topics exceed a cap. IsWireTopic recognises the empty topic and
 * prefixes of the three data type codes.
 */
#include "headTracking/service/windows/ipc/topicLedger.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "headTracking/service/proto/messageTypes.h"

namespace tarsin::head::service::ipc {

bool IsWireTopic(std::string_view topic) noexcept {
  if (topic.empty()) {
    return true;
  }
  // A topic longer than a type code cannot be one of its prefixes; a shorter one is compared over
  // its own length only, so any leading part of a code matches.
  if (topic.size() > proto::kTypeCodeSize) {
    return false;
  }
  for (const auto type : {proto::DataMessageType::Frame, proto::DataMessageType::Error,
                          proto::DataMessageType::FaceDetectorBackend}) {
    const auto code = proto::EncodeTypeCode(static_cast<int32_t>(type));
    if (std::memcmp(code.data(), topic.data(), topic.size()) == 0) {
      return true;
    }
  }
  return false;
}

size_t ClientKeyHash::operator()(const ClientKey& key) const noexcept {
  uint16_t peerPort = 0;
  if (key.identity.peer.ss_family == AF_INET) {
    peerPort = reinterpret_cast<const sockaddr_in&>(key.identity.peer).sin_port;
  } else if (key.identity.peer.ss_family == AF_INET6) {
    peerPort = reinterpret_cast<const sockaddr_in6&>(key.identity.peer).sin6_port;
  }
  // Packs the descriptor into the high 32 bits, the peer port as stored into bits 16 to 31, and
  // the local port into the low bits; a peer of any other family contributes port 0.
  return std::hash<uint64_t>()((static_cast<uint64_t>(key.fd) << 32) | (uint64_t{peerPort} << 16) |
                               key.identity.localPort);
}

size_t TopicLedger::Subscribe(const std::string& topic, const ClientKey& key) {
  // operator[] creates the entry, so a repeated subscribe still returns the current credit.
  Client& client = clients_[key];
  if (client.topics.insert(topic).second) {
    auto& holders = topics_[topic];
    holders.push_back(key);
    // Only the first holder of a topic is credited, and the peak can grow only when a new distinct
    // topic appears.
    if (holders.size() == 1) {
      Credit(client, topic, true);
      peak_ = std::max(peak_, topics_.size());
    }
  }
  return client.credit;
}

void TopicLedger::Cancel(const std::string& topic, const ClientKey& key) {
  const auto client = clients_.find(key);
  if (client == clients_.end() || client->second.topics.erase(topic) == 0) {
    return;  // the socket reports cancels of topics never held too
  }
  Drop(topic, key);
  // A cut connection stays listed after its last topic so CutClients still returns it until Leave.
  if (client->second.topics.empty() && !client->second.cut) {
    clients_.erase(client);
  }
}

void TopicLedger::Drop(const std::string& topic, const ClientKey& key) {
  const auto it = topics_.find(topic);
  if (it == topics_.end()) {
    return;
  }
  auto& holders = it->second;
  const auto holder = std::find(holders.begin(), holders.end(), key);
  if (holder == holders.end()) {
    return;
  }
  // The front holder is the credited one; when it goes, the new front takes the credit.
  const bool credited = holder == holders.begin();
  holders.erase(holder);
  if (credited) {
    Credit(clients_[key], topic, false);
    if (!holders.empty()) {
      Credit(clients_[holders.front()], topic, true);
    }
  }
  if (holders.empty()) {
    topics_.erase(it);
  }
}

void TopicLedger::Credit(Client& client, const std::string& topic, bool give) {
  // The shortest subscribe form is 3 bytes plus the topic, so "abc" adds 6 bytes.
  const size_t bytes = topic.size() + 3;
  if (give) {
    ++client.credit;
    client.creditBytes += bytes;
  } else {
    --client.credit;
    client.creditBytes -= bytes;
  }
}

void TopicLedger::Leave(const ClientKey& key) {
  const auto client = clients_.find(key);
  if (client == clients_.end()) {
    return;
  }
  // Drop edits only the per-topic lists, never this set, so iterating it here stays valid.
  for (const std::string& topic : client->second.topics) {
    Drop(topic, key);
  }
  clients_.erase(key);
}

std::vector<ClientKey> TopicLedger::Clients() const {
  std::vector<ClientKey> keys;
  keys.reserve(clients_.size());
  for (const auto& [key, client] : clients_) {
    keys.push_back(key);
  }
  return keys;
}

std::vector<ClientKey> TopicLedger::CutClients() const {
  std::vector<ClientKey> keys;
  for (const auto& [key, client] : clients_) {
    if (client.cut) {
      keys.push_back(key);
    }
  }
  return keys;
}

size_t TopicLedger::Credit(const ClientKey& key) const {
  const auto client = clients_.find(key);
  return client == clients_.end() ? 0 : client->second.credit;
}

size_t TopicLedger::CreditBytes(const ClientKey& key) const {
  const auto client = clients_.find(key);
  return client == clients_.end() ? 0 : client->second.creditBytes;
}

bool TopicLedger::IsCut(const ClientKey& key) const {
  const auto client = clients_.find(key);
  return client != clients_.end() && client->second.cut;
}

bool TopicLedger::MarkCut(const ClientKey& key) {
  Client& client = clients_[key];
  const bool first = !client.cut;
  client.cut = true;
  return first;
}

// With 10 distinct topics and cap 7 the excess is 3; a cut connection with credit 1 covers 1, then
// the uncut credits 2 and 1 sort descending, so taking 2 covers 3 and one victim results.
std::vector<ClientKey> TopicLedger::Victims(size_t cap) const {
  if (topics_.size() <= cap) {
    return {};
  }
  const size_t excess = topics_.size() - cap;
  size_t covered = 0;
  std::vector<std::pair<size_t, const ClientKey*>> credited;
  for (const auto& [key, client] : clients_) {
    // Connections already cut count towards the cover but are never chosen again.
    if (client.cut) {
      covered += client.credit;
    } else if (client.credit > 0) {
      credited.emplace_back(client.credit, &key);
    }
  }
  std::sort(credited.begin(), credited.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ClientKey> victims;
  for (const auto& [credit, key] : credited) {
    if (covered >= excess) {
      break;
    }
    victims.push_back(*key);
    covered += credit;
  }
  return victims;
}

}  // namespace tarsin::head::service::ipc
