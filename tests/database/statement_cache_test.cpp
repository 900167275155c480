// Statements kept for reuse: a text prepared again after its statement was handed back costs no
// new statement, comes back reset and unbound, and a second user of the same text meanwhile
// gets a statement of its own that goes when it is done.
#include <sqlite3.h>

#include <string>

#include "db_test_support.hpp"

namespace larkspan::database::testing {
namespace {

/// Statements the connection holds prepared right now.
int prepared_statements(Connection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.raw(), s))
    ++n;
  return n;
}

class StatementCacheTest : public DbTest {};

TEST_F(StatementCacheTest, AHandedBackStatementIsReusedResetAndUnbound) {
  Connection c = raw();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v TEXT)"));
  const std::string insert = "INSERT INTO t (v) VALUES (?1)";
  {
    auto first = c.prepare(insert);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::string_view("one")));
    ASSERT_TRUE(first->run());
  }
  EXPECT_EQ(prepared_statements(c), 1);
  {
    // The same text, from another buffer: the kept statement, with no value left bound.
    auto again = c.prepare(std::string(insert));
    ASSERT_TRUE(again);
    EXPECT_EQ(prepared_statements(c), 1);
    ASSERT_TRUE(again->run());
    {
      // Meanwhile a second user of the text: a statement of its own, not kept.
      auto second = c.prepare(insert);
      ASSERT_TRUE(second);
      EXPECT_EQ(prepared_statements(c), 2);
      ASSERT_TRUE(second->bind(1, std::string_view("two")));
      ASSERT_TRUE(second->run());
    }
    EXPECT_EQ(prepared_statements(c), 1);
  }
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM t WHERE v IS NULL"), 1);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM t"), 3);
  {
    // A query stepped half-way is reset when handed back: the next use starts at the first row.
    for (int round = 0; round < 2; ++round) {
      auto rows = c.prepare("SELECT v FROM t ORDER BY rowid");
      ASSERT_TRUE(rows);
      ASSERT_TRUE(rows->step().value_or(false));
      EXPECT_EQ(rows->column_text(0).value_or(""), "one") << round;
    }
  }
}

TEST_F(StatementCacheTest, PastTheLimitAndAfterTheConnectionStatementsStillWork) {
  auto c = std::make_unique<Connection>(raw());
  for (int n = 0; n < 200; ++n) {
    auto value = c->query_int("SELECT " + std::to_string(n));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, n);
  }
  // The texts past the limit were not kept: their statements went when done.
  EXPECT_LE(prepared_statements(*c), 128);
  auto held = c->prepare("SELECT 1");
  ASSERT_TRUE(held);
  // The connection goes first; the statement still held is finalised by its holder.
  c.reset();
  held = Statement();
}

}  // namespace
}  // namespace larkspan::database::testing
