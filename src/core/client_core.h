// ClientCore: one whole client as a front end starts it: the shell (app::Client)
// with the control channel, the mapping list, the engine and the cards added and
// wired, and the actions over them. A front end builds one with its FrontEnd, calls
// Start, then uses only actions() and the model. Owning thread: construct, Start and
// destroy; actions() from any thread as app::UserActions says.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/client.h"
#include "app/user_actions.h"

namespace portlyn::core {

struct CoreOptions {
  // A window draws the cards: the redraws after a mapping list are paced for it.
  bool window_draws = false;
  // The program whose faults the crash capture reports (its last start-up step);
  // empty: none. crash_box: the handler shows the message box.
  std::string crash_program;
  bool crash_box = false;
};

class ClientCore {
 public:
  ClientCore(app::ClientOptions options, app::FrontEnd& front_end, CoreOptions core = {});
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  app::Client::StartResult Start();
  app::UserActions& actions();

 private:
  struct Parts;
  std::unique_ptr<app::Client> client_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace portlyn::core
