// RelayNode: the relay node role. Accepts node links from clients (sealed-key
// handshake, heartbeats, start_nat, access lists, limit updates), opens each
// started mapping's public side (a TCP listener, a UDP socket, or a route on the
// shared HTTP port), announces visitors on the mapping's node link, accepts the
// client's visitor links on the data endpoint and relays between the two with
// the instance's transforms and back-pressure.
// Public methods: any thread (Start/Stop from the owner's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/config.h"
#include "server/log.h"
#include "server/storage.h"

namespace portlyn::net {
class IoPool;
}

namespace portlyn::server {

class DescriptorBudget;

class RelayNode {
 public:
  struct Ports {
    std::uint16_t link = 0;
    std::uint16_t data = 0;
    std::uint16_t http = 0;
  };

  // pool: the service's I/O pool, where every socket and timer of the node runs.
  RelayNode(const ServerConfig& config, const NodeConfig& node, Storage& storage, Logger& log,
            net::IoPool& pool, std::string node_private_pem,
            std::shared_ptr<DescriptorBudget> descriptors);
  ~RelayNode();
  RelayNode(const RelayNode&) = delete;
  RelayNode& operator=(const RelayNode&) = delete;

  // Listens for node links, visitor links and HTTP visitors; false on failure.
  bool Start(Ports* ports);
  void Stop();

  // Ends the running instance of a mapping and its node link (mapping removed or
  // stopped by the operator).
  void CloseMapping(std::int64_t mapping_id);
  // Another process changed the database (a ChangeNotice payload): a running
  // mapping whose access list changed takes it from the tables.
  void OnChange(std::string_view payload);
  // The notifications may have been missed: every running mapping reads its
  // access lists again.
  void Resync();
  // The owner's control session reported the start with this token: the
  // provisional start opens its public side (when it is still waiting).
  // done runs (on the node's job thread) once that is settled either way.
  void ConfirmStart(const std::string& token, std::function<void()> done = {});
  // Starts waiting for their owner's report.
  std::size_t ProvisionalCount() const;
  // Test hook: the next visitor of the mapping is checked and announced as coming
  // from ip:port instead of its real address.
  void OverrideNextVisitorAddress(std::int64_t mapping_id, std::string ip, std::uint16_t port);
  std::size_t InstanceCount() const;
  // Private-key openings of link keys and visitor ids so far.
  std::uint64_t SealedKeysOpened() const;
  // Connections whose reading is paused because their peer is backed up.
  std::size_t PausedCount() const;
  // Visitor links paired so far that run on their TCP or HTTP visitor's I/O thread.
  std::uint64_t LinksBesideTheirVisitors() const;
  // Bytes queued now towards every TCP and HTTP visitor (read afresh).
  std::size_t QueuedTowardsVisitors() const;
  // Bytes queued now on the node links towards the clients.
  std::size_t QueuedTowardsNodeLinks() const;
  // Bytes queued now on the visitor links towards the clients.
  std::size_t QueuedTowardsClients() const;
  // Bytes relayed in each direction since start (visitor side payload).
  std::uint64_t BytesToClients() const;
  std::uint64_t BytesToVisitors() const;
  // New UDP sources turned away since start (each announced alone or in a summary).
  std::uint64_t UdpSourcesRefused() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace portlyn::server
