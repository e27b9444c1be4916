// NodeDirectory: the addresses the control server hands out for each relay node
// (its node-link endpoint) and the node catalogue's probe address. Filled from
// the settings; a node running in the same process reports the ports it bound.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"
#include "server/config.h"
#include "server/storage.h"

namespace portlyn::server {

class NodeDirectory {
 public:
  // With storage, a node whose port the settings leave open is looked up in the
  // address a running node published there (roles in separate processes).
  explicit NodeDirectory(const ServerConfig& config, Storage* storage = nullptr);

  struct Address {
    std::string host;
    std::uint16_t link_port = 0;
  };
  // False for an unknown node.
  bool Find(std::string_view node_id, Address* out) const;
  void SetBoundLinkPort(std::string_view node_id, std::uint16_t port);

 private:
  Storage* storage_;
  mutable common::Mutex mutex_;
  std::map<std::string, Address, std::less<>> nodes_ GUARDED_BY(mutex_);
};

}  // namespace portlyn::server
