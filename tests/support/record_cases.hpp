// Table tests for the JSON forms of records: each row reads a text and expects either
// the compact form written back or the reader's error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::testing {

struct RecordCase {
  std::string name;
  std::string input;
  std::string written;  // empty when an error is expected
  std::string error;
};

template <typename T>
void run_record_cases(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    auto read = record::from_text<T>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(record::to_compact(*read), c.written) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name << " read as " << record::to_compact(*read);
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace larkspan::testing
