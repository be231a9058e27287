#pragma once
// A fresh shop in a temporary folder, driven through the same router the page uses, with a
// manual clock so that idle times and password pauses need no sleeping.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stock/clock.hpp"
#include "stock/store.hpp"

namespace kuv::testing {

// The owner every test shop is set up with.
inline constexpr const char* kTestOwnerName = "Awa";
inline constexpr const char* kTestOwnerPassword = "mot-de-passe-1";

// A folder removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ShopTest : public ::testing::Test {
 protected:
  static constexpr const char* kOwnerName = kTestOwnerName;
  static constexpr const char* kOwnerPassword = kTestOwnerPassword;

  ShopTest();
  ~ShopTest() override;

  db::Connection& conn() { return local_.store->db; }

  // Runs the payload through run_stock_op and expects an answer.
  nlohmann::json run(nlohmann::json payload);
  // Runs the payload and expects a refusal; answers its sentence.
  std::string refusal(nlohmann::json payload);
  // Runs the payload with the current session key added.
  nlohmann::json op(nlohmann::json payload);
  std::string op_refusal(nlohmann::json payload);

  // Sets the owner up and keeps the session key.
  void set_up_owner();

  // Every row of every table, as text: compared before and after a refusal.
  std::string dump_tables();

  // A product created through the router; answers its id.
  std::int64_t create_product(const std::string& sku, std::int64_t qty, std::int64_t price = 1000,
                              std::int64_t cost = 600);
  nlohmann::json product(std::int64_t id);

  // Every row of the query, its cells as text joined by "|" (NULL for a null cell).
  template <typename... Args>
  std::vector<std::string> rows(const std::string& sql, const Args&... args) {
    std::vector<std::string> out;
    db::Statement st = conn().query(sql, args...);
    while (st.step()) {
      std::string row;
      for (int c = 0; c < st.column_count(); ++c) {
        row += (c ? "|" : "") + (st.is_null(c) ? std::string("NULL") : st.text(c));
      }
      out.push_back(row);
    }
    return out;
  }

  // The first column of the first row, expected to exist.
  template <typename... Args>
  std::int64_t scalar(const std::string& sql, const Args&... args) {
    db::Statement st = conn().query(sql, args...);
    EXPECT_TRUE(st.step()) << sql;
    return st.int64(0);
  }

  TempFolder folder_;
  ManualClock clock_;
  Local local_;
  std::string key_;
  int request_counter_ = 0;
  std::string next_request();
};

}  // namespace kuv::testing
