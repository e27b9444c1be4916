// Settings with a SecretStore: where the remembered password goes and comes from when
// the store works, refuses, or cannot be read.
#include "app/secret_store.h"

#include <gtest/gtest.h>

#include "app/ini_file.h"
#include "app/settings.h"
#include "app/test_support.h"

namespace portlyn::app {
namespace {

using testing::TempDir;

// A store in memory that can be told to fail.
class FakeStore : public SecretStore {
 public:
  // nullopt means the store could not be read, while an empty string means it holds nothing.
  // Failed attempts are counted in loads too.
  std::optional<std::string> Load() override {
    ++loads;
    if (!readable) return std::nullopt;
    return kept;
  }
  // A refused Save leaves kept as it was, and false is what tells the caller to keep the password
  // elsewhere.
  bool Save(std::string_view password) override {
    if (!writable) return false;
    kept = std::string(password);
    return true;
  }
  bool Clear() override {
    if (!writable) return false;
    kept.clear();
    return true;
  }
  std::string kept;
  bool readable = true;
  bool writable = true;
  int loads = 0;
};

// Reads the value straight from the file, still sealed and past any copy Settings holds. A missing
// key and an emptied one both give "".
std::string FilePassword(const Settings& s) {
  return IniFile(s.path()).Read(kSectionLogin, kKeyPassword).value_or("");
}

TEST(SecretStoreTest, WhereThePasswordGoes) {
  struct Case {
    const char* name;
    bool writable;
    bool readable;
    bool in_store;     // the password ends up in the store
    bool in_file;      // ... and sealed in the file
    const char* read;  // what SavedPassword gives back
  };
  // In the last row the store fails only after the save and the file holds nothing, so
  // SavedPassword has to answer from what Settings itself remembers.
  const Case cases[] = {
      {"store works", true, true, true, false, "pw-123456"},
      {"store refuses", false, true, false, true, "pw-123456"},
      {"store unreadable afterwards", true, false, true, false, "pw-123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<FakeStore>();
    store->writable = c.writable;
    Settings settings(dir.path(), std::string(kDefaultSavedTextKey), store);
    ASSERT_TRUE(settings.StorePassword("pw-123456"));
    EXPECT_EQ(store->kept == "pw-123456", c.in_store);
    EXPECT_EQ(!FilePassword(settings).empty(), c.in_file);
    // Opening the file's text with the same key shows that it was sealed, not written plainly.
    EXPECT_EQ(OpenSavedText(FilePassword(settings), kDefaultSavedTextKey),
              c.in_file ? "pw-123456" : "");
    store->readable = c.readable;
    EXPECT_EQ(settings.SavedPassword(), c.read);
  }
}

TEST(SecretStoreTest, FilePasswordIsReadUntilTheNextStoreMovesIt) {
  TempDir dir;
  {
    // Without a store the password goes to the file, which sets up the state that the second
    // Settings finds in the same directory.
    Settings file_only(dir.path(), std::string(kDefaultSavedTextKey));
    ASSERT_TRUE(file_only.StorePassword("older-pw-42"));
  }
  auto store = std::make_shared<FakeStore>();
  Settings settings(dir.path(), std::string(kDefaultSavedTextKey), store);
  // The store is readable but empty, so the file's password is used; reading alone does not move
  // it.
  EXPECT_EQ(settings.SavedPassword(), "older-pw-42");
  EXPECT_FALSE(FilePassword(settings).empty());
  // Storing the same password again is what moves it: the store takes it and the file's copy is
  // emptied.
  ASSERT_TRUE(settings.StorePassword(settings.SavedPassword()));
  EXPECT_EQ(store->kept, "older-pw-42");
  EXPECT_EQ(FilePassword(settings), "");
  // Forgetting empties both places.
  ASSERT_TRUE(settings.StorePassword(""));
  EXPECT_EQ(store->kept, "");
  EXPECT_EQ(settings.SavedPassword(), "");
}

TEST(SecretStoreTest, TheStoreIsAskedOnceNotAtEveryRead) {
  TempDir dir;
  auto store = std::make_shared<FakeStore>();
  store->kept = "kept-pw-77";
  Settings settings(dir.path(), std::string(kDefaultSavedTextKey), store);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(settings.SavedPassword(), "kept-pw-77");
  // Five reads cost one Load, so a change made in the store behind a live Settings object is not
  // picked up by later reads.
  EXPECT_EQ(store->loads, 1);
}

}  // namespace
}  // namespace portlyn::app
