// CrashCapturePart: installs the process's crash capture as the client's last
// start-up step, with the client's run directory and log folder; then, when the
// hidden test switch asks for it, commits the fault. A front end adds it (a test
// host's clients leave the process's signals alone). The owning thread.
#pragma once

#include <string>

#include "app/client.h"

namespace portlyn::app {

class CrashCapturePart : public Component {
 public:
  // program: the name in the texts; message_box: the handler shows the box.
  CrashCapturePart(Client& client, std::string program, bool message_box)
      : client_(client), program_(std::move(program)), message_box_(message_box) {}

  void AfterStartUp() override;

 private:
  Client& client_;
  std::string program_;
  bool message_box_;
};

}  // namespace portlyn::app
