/*
 * Runs one thread that opens its own connection, issues LISTEN, calls the resync hook and hands on
 * notification payloads until the link fails, then starts over. Stop sets a flag and writes one
 * byte that nobody reads, so the pipe stays readable and ends whichever poll comes next.
 */
#include "server/change_listener.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "server/change_notice.h"
#include "server/postgres_connection.h"

namespace portlyn::server {
namespace {
constexpr std::string_view kArea = "database";
constexpr int kFirstPauseMs = 250;
constexpr int kLongestPauseMs = 5000;
}  // namespace

ChangeListener::ChangeListener(ConnectionPool& pool, Hooks hooks, Logger& log)
    : pool_(pool), hooks_(std::move(hooks)), log_(log) {}

ChangeListener::~ChangeListener() { Stop(); }

bool ChangeListener::Start() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ChangeListener::Stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
  // Joins before closing the pipe, because the thread may still be polling its read end.
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ChangeListener::Run() {
  const std::string listen = "LISTEN " + std::string(kChangeChannel);
  int pause_ms = kFirstPauseMs;
  bool lost = false;
  while (!stopping_) {
    std::string why;
    std::unique_ptr<SqlConnection> conn = pool_.OpenOwn(kApplicationName, &why);
    auto* pg = dynamic_cast<PostgresConnection*>(conn.get());
    // Listening starts before the resync below, so a change committed while the tables are being
    // read still arrives as a notification.
    if (pg && !pg->Exec(listen)) why = pg->LastError();
    if (!pg || !why.empty()) {
      if (!lost) log_.Write(kArea, "the link that hears other processes' changes failed: " + why);
      lost = true;
      if (!Pause(pause_ms)) return;
      // Grows 250, 500, 1000, 2000, 4000, then stays at 5000 ms until a connection succeeds.
      pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
      continue;
    }
    if (lost) log_.Write(kArea, "the link that hears other processes' changes is back");
    lost = false;
    pause_ms = kFirstPauseMs;
    ++connections_;
    // Whatever was said while no link listened is read from the tables.
    if (hooks_.resync) hooks_.resync();
    if (!Listen(pg->raw())) return;
    log_.Write(kArea, "the link that hears other processes' changes was lost");
    lost = true;
    if (!Pause(kFirstPauseMs)) return;
  }
}

bool ChangeListener::Listen(pg_conn* conn) {
  // The server's last words on a link it ends are no business of standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  const int fd = PQsocket(conn);
  if (fd < 0) return !stopping_;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return !stopping_;
    }
    if (fds[1].revents != 0 || stopping_) return false;
    if (PQconsumeInput(conn) == 0) return true;
    // One read can bring several notifications; all are drained here, since poll would not wake
    // again for bytes already consumed.
    while (PGnotify* n = PQnotifies(conn)) {
      // The payload points into memory freed on the next line, so the hook must copy what it
      // keeps.
      if (hooks_.change && std::string_view(n->relname) == kChangeChannel) hooks_.change(n->extra);
      PQfreemem(n);
    }
    if (PQstatus(conn) != CONNECTION_OK) return true;
  }
}

bool ChangeListener::Pause(int ms) {
  pollfd p = {wake_[0], POLLIN, 0};
  while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
  }
  return !stopping_;
}

}  // namespace portlyn::server
