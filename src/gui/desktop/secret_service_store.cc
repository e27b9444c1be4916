/*
 * Keeps one password per run directory in the Secret Service through libsecret's blocking calls.
 * Connect asks the session bus whether the service is there and then fixes the directory string
 * that serves as the lookup key from then on. Load, Save and Clear each take the mutex, pass the
 * same schema and key, and turn a GError into their own failure value.
 */
#include "gui/desktop/secret_service_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace portlyn::gui {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kRunDirAttribute = "run-dir";
constexpr int kBusCallTimeoutMs = 5000;

// Built once, on the first call, and shared by the three operations. The value-initialised struct
// leaves the other attribute slots null, which is how libsecret finds the end of the list.
const SecretSchema* LoginSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.portlyn.Portlyn.Login";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kRunDirAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// True when something owns the Secret Service's name on the session bus.
bool ServiceRunning() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The shared session connection would otherwise end the process when the bus goes.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // NameHasOwner is answered by the bus daemon itself and starts nothing, so a service that could
  // be activated but is not yet running counts as absent.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

}  // namespace

std::shared_ptr<SecretServiceStore> SecretServiceStore::Connect(
    const std::filesystem::path& run_dir) {
  if (!ServiceRunning()) return nullptr;
  std::error_code ec;
  // The path becomes part of the key, so spellings are unified: "./data" and "x/../data" under
  // /home/u both give /home/u/data. Symbolic links are not resolved. If absolute() fails, the path
  // is used as given.
  std::filesystem::path abs = std::filesystem::absolute(run_dir, ec);
  return std::make_shared<SecretServiceStore>((ec ? run_dir : abs.lexically_normal()).string());
}

std::optional<std::string> SecretServiceStore::Load() {
  common::MutexLock lock(mutex_);
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(LoginSchema(), nullptr, &error, kRunDirAttribute,
                                             run_dir_.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  // Nothing stored is an empty string, distinct from the nullopt of a failed lookup.
  if (found == nullptr) return std::string();
  std::string password(found);
  secret_password_free(found);
  return password;
}

bool SecretServiceStore::Save(std::string_view password) {
  common::MutexLock lock(mutex_);
  // A string_view need not end in a null byte, and libsecret takes a C string, hence the copy.
  const std::string text(password);
  const std::string label = "Portlyn 记住的密码 (" + run_dir_ + ")";
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(LoginSchema(), SECRET_COLLECTION_DEFAULT,
                                                     label.c_str(), text.c_str(), nullptr, &error,
                                                     kRunDirAttribute, run_dir_.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  return stored == TRUE;
}

bool SecretServiceStore::Clear() {
  common::MutexLock lock(mutex_);
  GError* error = nullptr;
  // The return value only says whether something was removed, so it is ignored: clearing when
  // nothing is stored succeeds, and only an error gives false.
  secret_password_clear_sync(LoginSchema(), nullptr, &error, kRunDirAttribute, run_dir_.c_str(),
                             nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace portlyn::gui
