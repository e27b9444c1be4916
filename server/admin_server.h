// AdminServer: the operator's console of the control role: an HTTP (or, with a
// certificate and key, HTTPS) listener on its own small pool of request threads,
// never the service's I/O threads. It serves the dashboard page, a JSON API and
// /metrics. Every API path and /metrics need an operator's session (a cookie
// made by POST /api/login); every action (POST) also needs the session's CSRF
// token in X-CSRF-Token, a JSON body and no foreign Origin; wrong passwords are
// limited per address; the scrapers' bearer token opens /metrics and nothing else.
// Start/Stop: the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/config.h"
#include "server/control_server.h"
#include "server/log.h"
#include "server/storage.h"

namespace portlyn::server {

class AdminServer {
 public:
  AdminServer(const ServerConfig& config, std::string data_dir, Storage& storage,
              ControlServer* control, Logger& log, int password_iterations);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds and serves; the bound port, 0 on failure (error says why).
  std::uint16_t Start(const Endpoint& listen, std::string* error);
  void Stop();
  bool tls() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The dashboard's files, served from the binary (admin_page.cc).
extern const char kConsoleHtml[];
extern const char kConsoleCss[];
extern const char kConsoleJs[];

}  // namespace portlyn::server
