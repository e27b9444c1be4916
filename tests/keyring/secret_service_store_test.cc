// The desktop's keyring store against a real gnome-keyring-daemon on a private D-Bus
// session: the remembered password lives in the keyring and "密码" in portlyn.ini
// stays empty; without a Secret Service the desktop keeps the file form.
#include "gui/desktop/secret_service_store.h"

#include <gtest/gtest.h>

#include "app/ini_file.h"
#include "app/settings.h"
#include "app/test_support.h"
#include "keyring/private_keyring.h"

namespace portlyn::keyring_test {
namespace {

using app::Client;
using app::ClientOptions;
using app::SettingSwitch;
using app::testing::TempDir;
using app::testing::TestClient;
using gui::SecretServiceStore;

std::filesystem::path RunDir(const TempDir& dir) { return dir.path() / "run"; }

std::string FilePassword(const TempDir& dir) {
  return app::IniFile(RunDir(dir) / app::kSettingsFileName)
      .Read(app::kSectionLogin, app::kKeyPassword)
      .value_or("");
}

std::string FileText(const TempDir& dir) { return ReadText(RunDir(dir) / app::kSettingsFileName); }

// The client as the desktop builds it: with the keyring store when a service runs.
std::unique_ptr<TestClient> DesktopClient(const TempDir& dir) {
  ClientOptions options;
  options.secret_store = SecretServiceStore::Connect(RunDir(dir));
  auto t = std::make_unique<TestClient>(dir.path(), std::move(options));
  EXPECT_EQ(t->client->Start(), Client::StartResult::kRunning);
  return t;
}

void LogIn(TestClient& t, const std::string& account, const std::string& password) {
  t.client->SetLoginFields(account, password);
  t.client->SaveLoginSuccess(account);
}

// Runs before any keyring is started in this program: the bus has nobody serving secrets.
TEST(SecretServiceStoreTest, WithoutAServiceTheDesktopKeepsTheFileForm) {
  PrivateKeyring& keyring = PrivateKeyring::Get();
  if (!keyring.bus_failure().empty()) GTEST_SKIP() << keyring.bus_failure();
  if (keyring.KeyringRunning()) {
    keyring.StopKeyring();
    ASSERT_TRUE(app::testing::WaitFor([] { return SecretServiceStore::Connect("/x") == nullptr; }));
  }
  TempDir dir;
  ASSERT_EQ(SecretServiceStore::Connect(RunDir(dir)), nullptr);
  {
    auto t = DesktopClient(dir);
    LogIn(*t, "carol", "file-pw-2468");
  }
  EXPECT_FALSE(FilePassword(dir).empty());
  EXPECT_EQ(FileText(dir).find("file-pw-2468"), std::string::npos);
  auto t = DesktopClient(dir);
  EXPECT_EQ(t->client->settings().SavedPassword(), "file-pw-2468");
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateKeyring& keyring = PrivateKeyring::Get();
    const std::string failure = keyring.StartKeyring();
    if (!failure.empty()) GTEST_SKIP() << failure;
    if (!app::testing::WaitFor([&] {
          return SecretServiceStore::Connect("/x") != nullptr || !keyring.KeyringRunning();
        }) ||
        !keyring.KeyringRunning()) {
      GTEST_SKIP() << "gnome-keyring-daemon did not serve secrets here: " << keyring.KeyringLog();
    }
  }
};

TEST_F(KeyringTest, KeyringHoldsThePasswordAndTheFileDoesNot) {
  TempDir dir;
  {
    auto t = DesktopClient(dir);
    LogIn(*t, "alice", "kr-secret-1357");
  }
  EXPECT_EQ(FilePassword(dir), "");
  EXPECT_EQ(FileText(dir).find("kr-secret-1357"), std::string::npos);
  auto store = SecretServiceStore::Connect(RunDir(dir));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Load(), std::optional<std::string>("kr-secret-1357"));

  // The next start shows the remembered login from the keyring.
  auto t = DesktopClient(dir);
  const app::LoginPageView login = t->client->model().Get(&app::Views::login);
  EXPECT_EQ(login.account.text, "alice");
  EXPECT_EQ(login.password.text, "kr-secret-1357");

  // Unticking the box forgets it in the keyring too.
  t->client->SetSwitch(SettingSwitch::kRememberPassword, false);
  EXPECT_EQ(store->Load(), std::optional<std::string>(""));
  EXPECT_EQ(FilePassword(dir), "");
}

TEST_F(KeyringTest, PasswordInTheFileMovesToTheKeyringAtTheNextSave) {
  TempDir dir;
  {
    TestClient t(dir.path());  // the file form, as an earlier version left it
    ASSERT_EQ(t.client->Start(), Client::StartResult::kRunning);
    LogIn(t, "bob", "old-file-pw-99");
  }
  ASSERT_FALSE(FilePassword(dir).empty());
  auto t = DesktopClient(dir);
  EXPECT_EQ(t->client->model().Get(&app::Views::login).password.text, "old-file-pw-99");
  LogIn(*t, "bob", "old-file-pw-99");
  EXPECT_EQ(FilePassword(dir), "");
  EXPECT_EQ(SecretServiceStore::Connect(RunDir(dir))->Load(),
            std::optional<std::string>("old-file-pw-99"));
}

TEST_F(KeyringTest, EachRunDirectoryKeepsItsOwnPassword) {
  TempDir first, second;
  auto a = SecretServiceStore::Connect(RunDir(first));
  auto b = SecretServiceStore::Connect(RunDir(second));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Save("first-pw-1"));
  EXPECT_TRUE(b->Save("second-pw-2"));
  EXPECT_TRUE(a->Save("first-pw-3"));  // replaces, does not add
  EXPECT_EQ(a->Load(), std::optional<std::string>("first-pw-3"));
  EXPECT_EQ(b->Load(), std::optional<std::string>("second-pw-2"));
  EXPECT_TRUE(a->Clear());
  EXPECT_EQ(a->Load(), std::optional<std::string>(""));
  EXPECT_EQ(b->Load(), std::optional<std::string>("second-pw-2"));
}

}  // namespace
}  // namespace portlyn::keyring_test
