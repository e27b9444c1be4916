// One HTTP or HTTPS download into a file, with libcurl: a size cap, a connect
// time-out, a stall time-out and a whole time-out, redirects only to http and https,
// progress reported as it goes. Blocking; any thread (libcurl's global set-up is
// done once by the first call).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace portlyn::updater {

struct DownloadLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds stall_timeout{30};
  std::chrono::seconds total_timeout{1800};
};

enum class DownloadStatus {
  kOk,
  kRefused,      // no connection, or an HTTP error status
  kTruncated,    // the connection ended before the announced size
  kOverCap,      // beyond the cap
  kWriteFailed,  // the file did not take the bytes (a full disk)
  kTimedOut,
};

struct DownloadResult {
  DownloadStatus status = DownloadStatus::kRefused;
  long http_code = 0;
  std::uint64_t bytes = 0;
  std::string error;
};

// Writes the body of url into path (created 0600, truncated first).
DownloadResult Download(
    const std::string& url, const std::filesystem::path& path, const DownloadLimits& limits,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

}  // namespace portlyn::updater
