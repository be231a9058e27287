/*
 * Checks protect_secret and unprotect_secret through round trips, altered texts and the key file
 * they leave on disk. The key's place follows XDG_DATA_HOME, or HOME when that is unset, empty or
 * relative, so the fixture points the variable into a temporary folder and ScopedEnv restores it
 * afterwards. A sealed text is "v1:" followed by base64 holding nonce, ciphertext and tag in that
 * order, which the alteration cases cut by position.
 */
#include "lib/platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/shop_fixture.hpp"

namespace kuv::testing {
namespace {

namespace fs = std::filesystem;
using platform::protect_secret;
using platform::unprotect_secret;

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copies the text at once, since the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An empty old_ means the variable was unset before, and it is unset again. Nested objects on
  // one name unwind in reverse order, each restoring the value it found.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // A failed stat gives 0, which matches neither 0600 nor 0700, so a missing path fails the check.
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProtectTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  fs::path data_home_ = temp_.path() / "share";
  // Declared after temp_, hence destroyed first: the variable is restored before the folder goes.
  ScopedEnv xdg_{"XDG_DATA_HOME", data_home_.string()};
  fs::path key_folder_ = data_home_ / "kuv-pos";
};

TEST_F(ProtectTest, RoundTrip) {
  // The explicit length 8 keeps the zero byte and what follows; built from the literal alone, the
  // string would stop at "nul".
  const std::string secrets[] = {"caisse-secret-1", "", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
                                 std::string("nul\0byte", 8), std::string(5000, 'x')};
  for (const std::string& secret : secrets) {
    std::string sealed = protect_secret(secret);
    EXPECT_EQ(sealed.rfind("v1:", 0), 0u) << secret;
    EXPECT_EQ(unprotect_secret(sealed), secret) << secret;
    // Searching for an empty string succeeds at position 0 in any text.
    if (!secret.empty()) {
      EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(ProtectTest, SameSecretNeverGivesTheSameText) {
  // A repeated nonce under one key would give the same text and leak the key stream.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(protect_secret("caisse-secret-1"));
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(ProtectTest, KeyFileIsTheUsersAlone) {
  protect_secret("caisse-secret-1");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(key_folder_)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);  // no temporary file left behind
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(fs::file_size(files[0]), 32u);
  EXPECT_EQ(mode_of(key_folder_), 0700u);

  // Later calls reuse the key rather than making another.
  std::string key = file_bytes(files[0]);
  std::string sealed = protect_secret("x");
  EXPECT_EQ(file_bytes(files[0]), key);
  EXPECT_EQ(unprotect_secret(sealed), "x");
}

TEST_F(ProtectTest, DataFolderFallsBackToHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"relative", "share"}};
  for (const Case& c : cases) {
    TempFolder home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg_env("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(unprotect_secret(protect_secret("s")), "s") << c.name;
    EXPECT_TRUE(fs::is_directory(home.path() / ".local" / "share" / "kuv-pos")) << c.name;
  }
}

TEST_F(ProtectTest, AlteredOrForeignTextIsRefused) {
  const std::string sealed = protect_secret("caisse-secret-1");
  const std::string body = sealed.substr(3);
  // Swaps in another valid base64 letter, so the text still decodes and the refusal has to come
  // from the authentication. Position size - 6 stays clear of closing "=" signs, and the truncated
  // case removes a whole group of four.
  auto flip = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"nonce changed", "v1:" + flip(body, 1)},
      {"ciphertext changed", "v1:" + flip(body, 20)},
      {"tag changed", "v1:" + flip(body, body.size() - 6)},
      {"truncated", "v1:" + body.substr(0, body.size() - 4)},
      {"other version", "v2:" + body},
      {"no prefix", body},
      {"plain text", "caisse-secret-1"},
      {"prefix only", "v1:"},
      {"not base64", "v1:" + std::string(body.size(), '*')},
      {"too short to hold nonce and tag", "v1:AAAA"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(unprotect_secret(c.text), std::runtime_error) << c.name;
  }
}

TEST_F(ProtectTest, AnotherKeyCannotTurnItBack) {
  const std::string sealed = protect_secret("caisse-secret-1");
  {
    TempFolder other;
    ScopedEnv xdg("XDG_DATA_HOME", other.path().string());
    EXPECT_THROW(unprotect_secret(sealed), std::runtime_error);
  }
  // The first key folder is in force again, and its key still opens the text.
  EXPECT_EQ(unprotect_secret(sealed), "caisse-secret-1");
}

TEST_F(ProtectTest, DamagedKeyFileIsAFailureNotANewKey) {
  protect_secret("x");
  const fs::path key = key_folder_ / fs::directory_iterator(key_folder_)->path().filename();
  // Five bytes instead of 32. A key made in its place would leave earlier sealed texts unreadable.
  std::ofstream(key, std::ios::trunc) << "short";
  EXPECT_THROW(protect_secret("x"), std::runtime_error);
  EXPECT_EQ(file_bytes(key), "short");
}

TEST_F(ProtectTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element without a lock.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&sealed, i] {
      // An exception leaving a thread would end the process; its message is kept and fails the
      // check below instead.
      try {
        sealed[i] = protect_secret("s" + std::to_string(i));
      } catch (const std::exception& e) {
        sealed[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    std::string plain;
    EXPECT_NO_THROW(plain = unprotect_secret(sealed[i])) << sealed[i];
    EXPECT_EQ(plain, "s" + std::to_string(i)) << i;
  }
}

}  // namespace
}  // namespace kuv::testing
