/*
 * Maps node ids to addresses: the settings fill the map at construction, a bound port may complete
 * an entry, and a port still 0 is looked up in storage.
 */
#include "server/node_directory.h"

namespace portlyn::server {

NodeDirectory::NodeDirectory(const ServerConfig& config, Storage* storage) : storage_(storage) {
  for (const auto& node : config.nodes) {
    Address a;
    a.host = node.public_host;
    a.link_port = node.link_public_port ? node.link_public_port : node.link_listen.port;
    nodes_[node.id] = a;
  }
}

bool NodeDirectory::Find(std::string_view node_id, Address* out) const {
  {
    common::MutexLock lock(mutex_);
    auto it = nodes_.find(node_id);
    if (it == nodes_.end()) return false;
    *out = it->second;
  }
  // The lock is already released, so the storage lookup does not hold up other callers; it
  // completes the caller's copy and takes only the port.
  if (out->link_port == 0 && storage_) {
    std::string host;
    int port = 0;
    if (storage_->FindNodeAddress(node_id, &host, &port)) {
      out->link_port = static_cast<std::uint16_t>(port);
    }
  }
  return true;
}

void NodeDirectory::SetBoundLinkPort(std::string_view node_id, std::uint16_t port) {
  common::MutexLock lock(mutex_);
  auto it = nodes_.find(node_id);
  // An announced public port set in the settings stays as it is.
  if (it != nodes_.end() && it->second.link_port == 0) it->second.link_port = port;
}

}  // namespace portlyn::server
