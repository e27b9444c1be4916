// PackClient: one pack connection on a TcpAgent of its own. The agent stays started
// between connections, so the client can be started again from its close handler.
#include "common/net/pack_client.h"

#include <algorithm>
#include <condition_variable>
#include <string>
#include <utility>

#include "common/thread_annotations.h"

namespace portlyn::net {

struct PackClient::Shared {
  explicit Shared(Handlers h) : user(std::move(h)) {}
  const Handlers user;
  mutable common::Mutex mu;  // never held while a handler runs
  State state GUARDED_BY(mu) = State::kStopped;
  ConnId id GUARDED_BY(mu) = 0;
  int last_error GUARDED_BY(mu) = 0;
  std::string last_error_text GUARDED_BY(mu);
  ConnId closed GUARDED_BY(mu) = 0;  // the last connection whose on_close has returned
  std::condition_variable_any closed_cv;
};

PackClient::PackClient(Options options, Handlers handlers)
    : shared_(std::make_shared<Shared>(std::move(handlers))),
      agent_(true, options,
             Handlers{[s = shared_](ConnId id) {
                        {
                          common::MutexLock lk(s->mu);
                          if (id == s->id && s->state == State::kStarting)
                            s->state = State::kStarted;
                        }
                        if (s->user.on_connected) s->user.on_connected(id);
                      },
                      [s = shared_](ConnId id, const std::uint8_t* data, std::size_t len) {
                        if (s->user.on_receive) s->user.on_receive(id, data, len);
                      },
                      [s = shared_](ConnId id, Op op, int error) {
                        {
                          common::MutexLock lk(s->mu);
                          if (id == s->id) {
                            s->state = State::kStopped;
                            s->id = 0;
                            s->last_error = error;
                            s->last_error_text = ErrorDescription(error);
                          }
                        }
                        // Stop's wait ends even when the handler throws.
                        struct Done {
                          Shared* s;
                          ConnId id;
                          ~Done() {
                            common::MutexLock lk(s->mu);
                            s->closed = std::max(s->closed, id);
                            s->closed_cv.notify_all();
                          }
                        } done{s.get(), id};
                        if (s->user.on_close) s->user.on_close(id, op, error);
                      }}) {}

PackClient::~PackClient() = default;  // the agent stops and raises the last close

bool PackClient::Start(std::string_view host, std::uint16_t port, std::string_view bind_address,
                       std::uint16_t local_port) {
  {
    common::MutexLock lk(shared_->mu);
    if (shared_->state != State::kStopped) return false;
    shared_->state = State::kStarting;
  }
  if (!agent_.Start()) {  // only when the client is being destroyed
    common::MutexLock lk(shared_->mu);
    shared_->state = State::kStopped;
    shared_->last_error = kErrConnAborted;
    shared_->last_error_text = ErrorDescription(kErrConnAborted);
    return false;
  }
  // Held across Connect so that the close of a connect failing at once finds its id.
  common::MutexLock lk(shared_->mu);
  ConnId id = agent_.Connect(host, port, 0, bind_address, local_port);
  if (id == 0) {
    shared_->state = State::kStopped;
    shared_->last_error = 10022;
    shared_->last_error_text = ErrorDescription(10022);
    return false;
  }
  shared_->id = id;
  return true;
}

bool PackClient::Send(const void* data, std::size_t len) {
  ConnId id = connection_id();
  return id != 0 && agent_.Send(id, data, len);
}

void PackClient::Stop() {
  ConnId id = 0;
  {
    common::MutexLock lk(shared_->mu);
    id = shared_->id;
    if (id != 0) shared_->state = State::kStopping;
  }
  if (id == 0 || !agent_.Disconnect(id, true)) return;
  // From a handler the close cannot run before this returns: it follows later.
  if (agent_.IsWorkerThread()) return;
  std::unique_lock lk(shared_->mu);
  shared_->closed_cv.wait(lk, [&]() NO_THREAD_SAFETY_ANALYSIS { return shared_->closed >= id; });
}

PackClient::State PackClient::GetState() const {
  common::MutexLock lk(shared_->mu);
  return shared_->state;
}

std::size_t PackClient::PendingSendBytes() const {
  ConnId id = connection_id();
  return id == 0 ? 0 : agent_.PendingSendBytes(id);
}

ConnId PackClient::connection_id() const {
  common::MutexLock lk(shared_->mu);
  return shared_->id;
}

std::string PackClient::LastErrorDesc() const {
  common::MutexLock lk(shared_->mu);
  return shared_->last_error_text;
}

int PackClient::LastErrorCode() const {
  common::MutexLock lk(shared_->mu);
  return shared_->last_error;
}

}  // namespace portlyn::net
