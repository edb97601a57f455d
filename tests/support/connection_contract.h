// What every back-end owes the volume and the sync queue. A back-end joins from its own test file:
//
//   INSTANTIATE_TEST_SUITE_P(WebDAV, ConnectionContract, contract_row<WebDAVAccount>());
//
// The row's arguments go to the account's constructor, which runs anew for each case.
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <memory>
#include <ostream>

#include "support/backend_driver.h"
#include "support/test_account.h"
#include "support/test_clock.h"

struct ContractRow {
  // Defined beside the cases, so that a program with a row is linked with them.
  explicit ContractRow(std::function<std::unique_ptr<TestAccount>()> make);

  friend void PrintTo(const ContractRow&, std::ostream* out) { *out << "an account"; }

  std::function<std::unique_ptr<TestAccount>()> make_account;
};

template <typename Account, typename... Arguments>
auto contract_row(Arguments... arguments) {
  return testing::Values(ContractRow([=] { return std::make_unique<Account>(arguments...); }));
}

class ConnectionContract : public testing::TestWithParam<ContractRow> {
 protected:
  bool can_rename();
  // Both on the server and as the back-end lists and reads it.
  void expect_tree(const Tree& expected);

  TestClock clock;
  const std::unique_ptr<TestAccount> account = GetParam().make_account();
  BackendDriver backend{*account};
};
