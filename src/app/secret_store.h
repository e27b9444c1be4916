// SecretStore: a place outside the settings file that keeps the remembered password
// of one run directory (the desktop's keyring). Settings is given one by the front
// end; without one the password stays sealed in portlyn.ini. An implementation may
// block on its service for a short while, so callers keep it off the I/O threads.
// Any thread; an implementation serialises its own calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portlyn::app {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The remembered password: empty text when none is kept, nullopt when the store
  // cannot be read right now.
  virtual std::optional<std::string> Load() = 0;
  // Keeps the password in place of any earlier one; false when it was not kept.
  virtual bool Save(std::string_view password) = 0;
  // Forgets the password; false when the store could not be reached.
  virtual bool Clear() = 0;
};

}  // namespace portlyn::app
