#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp_home.h"

namespace orvi::store {

// A store over a database file of the test's own, with a private key folder.
class StoreTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  std::string db_path_ = home_.home() + "/data/orvi.db";
  std::unique_ptr<Store> store_;

  void SetUp() override { store_ = OpenStore(); }

  std::unique_ptr<Store> OpenStore() { return Store::Open(db_path_, home_.home() + "/mounts", ""); }

  // Runs one statement on the store's connection, with text parameters.
  void Exec(const std::string& sql, const std::vector<std::string>& args = {});
  // The first column of the first row of a query, as text ("" without a row).
  std::string Scalar(const std::string& sql, const std::vector<std::string>& args = {});
  long long Count(const std::string& sql) { return std::stoll(Scalar(sql)); }
};

}  // namespace orvi::store
