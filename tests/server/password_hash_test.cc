#include "server/password_hash.h"

#include <gtest/gtest.h>

namespace portlyn::server {
namespace {

TEST(PasswordHashTest, VerifiesOnlyTheRightPassword) {
  std::string stored = HashPassword("secret-1", 1000);
  ASSERT_EQ(stored.rfind("pbkdf2_sha256$1000$", 0), 0u) << stored;
  EXPECT_TRUE(VerifyPassword("secret-1", stored));
  EXPECT_FALSE(VerifyPassword("secret-2", stored));
  EXPECT_FALSE(VerifyPassword("", stored));
  // A fresh salt each time: the same password never gives the same text.
  EXPECT_NE(stored, HashPassword("secret-1", 1000));
  EXPECT_EQ(stored.find("secret"), std::string::npos);
}

TEST(PasswordHashTest, KnownVectorOfPbkdf2Sha256) {
  // RFC 7914 section 11: P = "passwd", S = "salt", c = 1, dkLen = 64 (first 32 bytes here).
  std::string stored =
      "pbkdf2_sha256$1$73616c74$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
  EXPECT_TRUE(VerifyPassword("passwd", stored));
}

TEST(PasswordHashTest, MalformedStoredTextsNeverVerify) {
  const char* cases[] = {
      "",
      "plain-password",
      "pbkdf2_sha256$1000$abcd",
      "md5$1000$abcd$abcd",
      "pbkdf2_sha256$0$73616c74$55ac",
      "pbkdf2_sha256$x$73616c74$55ac",
      "pbkdf2_sha256$1$zz$55ac",
      "pbkdf2_sha256$1$73616c74$",
      "pbkdf2_sha256$1$$55ac",
  };
  for (const char* c : cases) EXPECT_FALSE(VerifyPassword("passwd", c)) << c;
}

}  // namespace
}  // namespace portlyn::server
