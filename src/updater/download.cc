/*
 * Runs one blocking libcurl transfer whose callbacks write the body straight into an open file. A
 * Sink on Download's stack is the state they share: the callbacks record there why they stopped
 * the transfer, because libcurl itself reports only that a callback aborted it. Once the transfer
 * is over, Download syncs and closes the file and then turns the flags and the curl code into one
 * status, flags first.
 */
#include "updater/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace portlyn::updater {
namespace {

struct Sink {
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  bool write_failed = false;
  const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
};

// Returning less than n makes libcurl abort the transfer. A chunk that would pass the cap is
// refused whole: with a cap of 4096 and 4000 bytes written, 96 more still fit, while 97 are
// refused before any of them is written.
std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->written + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    // write may take only part of the chunk, so the loop goes on from done; an interrupted call is
    // repeated and not taken for a failure.
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->written += n;
  return n;
}

int OnProgress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (total > 0 && static_cast<std::uint64_t>(total) > sink->max_bytes) {
    sink->too_large = true;
    return 1;  // announced beyond the cap: stop before the bytes come
  }
  // A caller that passes nullptr gives an empty function here, and calling that would throw. total
  // is 0 while the size is unknown.
  if (*sink->progress) {
    (*sink->progress)(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total));
  }
  return 0;
}

}  // namespace

DownloadResult Download(const std::string& url, const std::filesystem::path& path,
                        const DownloadLimits& limits,
                        const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  DownloadResult result;
  Sink sink;
  sink.max_bytes = limits.max_bytes;
  sink.progress = &progress;
  sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    result.status = DownloadStatus::kWriteFailed;
    result.error = "cannot create " + path.string();
    return result;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ::close(sink.fd);
    result.error = "curl_easy_init";
    return result;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Without this an HTTP error page would be saved as the body and end as kOk.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  // Under 1 byte per second for the whole stall time-out ends the transfer as
  // CURLE_OPERATION_TIMEDOUT, the same code as the other two time-outs.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  // libcurl calls OnProgress only when this is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "portlyn-updater");
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_code);
  curl_easy_cleanup(curl);
  // Late write errors may show only here, so after a complete transfer a failed sync or close
  // still counts as kWriteFailed.
  const bool synced = ::fsync(sink.fd) == 0;
  const bool closed = ::close(sink.fd) == 0;
  result.bytes = sink.written;
  result.error = error[0] != '\0' ? error : curl_easy_strerror(code);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    result.status = DownloadStatus::kOverCap;
  } else if (sink.write_failed || (code == CURLE_OK && (!synced || !closed))) {
    result.status = DownloadStatus::kWriteFailed;
  } else if (code == CURLE_OK) {
    result.status = DownloadStatus::kOk;
  } else if (code == CURLE_PARTIAL_FILE) {
    result.status = DownloadStatus::kTruncated;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.status = DownloadStatus::kTimedOut;
  } else {
    result.status = DownloadStatus::kRefused;
  }
  return result;
}

}  // namespace portlyn::updater
