// The client builds the service hands out: "version set --file" keeps a copy in the
// data directory's updates/ folder with its detached release signature and records
// the version, its address and MD5; UpdateFileServer serves that folder over plain
// HTTP (GET and HEAD of a file by name, nothing else). The server runs one thread
// that takes one request at a time, each bounded by a time-out; Start and Stop: the
// owning thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace portlyn::server {

inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kReleasePrivateKeyFile = "release_private.pem";
inline constexpr std::string_view kReleasePublicKeyFile = "release_public.pem";

// Makes the release key pair of a data directory unless it has one.
bool EnsureReleaseKeys(const std::string& data_dir, std::string* error);

// Copies file into updates/, signs it with the release key, and sets the version
// information: address url_base + "/" + the file's name, its MD5, the log.
bool PublishUpdateFile(const std::string& data_dir, const std::string& version,
                       const std::string& file, const std::string& url_base, const std::string& log,
                       std::string* error);

class UpdateFileServer {
 public:
  explicit UpdateFileServer(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~UpdateFileServer() { Stop(); }
  UpdateFileServer(const UpdateFileServer&) = delete;
  UpdateFileServer& operator=(const UpdateFileServer&) = delete;

  // Listens on host:port (0: any free port); the port, or 0 when it cannot.
  std::uint16_t Start(const std::string& host, std::uint16_t port);
  void Stop();

 private:
  void Serve();
  void Answer(int fd);

  const std::string data_dir_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace portlyn::server
