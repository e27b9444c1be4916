// SecretServiceStore: the remembered password of one run directory kept in the
// desktop's Secret Service (GNOME Keyring, KWallet) through libsecret, under the
// attribute "run-dir". Connect finds out whether a service is running on the session
// bus; without one the desktop client keeps the file form. Calls block on D-Bus for
// up to a few seconds (longer while the user answers an unlock prompt): any thread
// but an I/O thread; calls are serialised.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/secret_store.h"
#include "common/thread_annotations.h"

namespace portlyn::gui {

class SecretServiceStore : public app::SecretStore {
 public:
  // A store for run_dir when a Secret Service owns its name on the session bus,
  // else null (no session bus, or nothing serving secrets on it).
  static std::shared_ptr<SecretServiceStore> Connect(const std::filesystem::path& run_dir);

  explicit SecretServiceStore(std::string run_dir) : run_dir_(std::move(run_dir)) {}

  std::optional<std::string> Load() override;
  bool Save(std::string_view password) override;
  bool Clear() override;

 private:
  const std::string run_dir_;
  // Held for each call: one call to the service at a time.
  common::Mutex mutex_;
};

}  // namespace portlyn::gui
