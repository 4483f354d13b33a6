// What an exchange cost, computed by the program: checked against the same
// cases the page's arithmetic is checked against.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/prices.hpp"
#include "store/exchange.hpp"
#include "support/files.hpp"

namespace vantora::app {
namespace {

namespace bj = boost::json;

// Reads an optional token count. A missing member and a JSON null both give nullopt, so an unknown
// count stays distinct from zero. to_number throws if the value is not a number that fits a
// uint64_t, which fails the test.
std::optional<std::uint64_t> count(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->to_number<std::uint64_t>();
}

// Fills only the fields the cost reads. Required members are read with at() and as_*(), which
// throw when a member is absent or has the wrong type, so a malformed case fails loudly instead of
// taking a default. The top-level output_tokens is read separately from the one inside usage.
store::Summary summary_of(const bj::object& o) {
  store::Summary s;
  s.model = std::string(o.at("model").as_string());
  s.path = std::string(o.at("path").as_string());
  const auto& usage = o.at("usage").as_object();
  s.usage.input_tokens = count(usage, "input_tokens");
  s.usage.output_tokens = count(usage, "output_tokens");
  s.usage.cache_read_tokens = count(usage, "cache_read_tokens");
  s.usage.cache_write_tokens = count(usage, "cache_write_tokens");
  s.output_tokens = count(o, "output_tokens");
  s.tokens_estimated = o.at("tokens_estimated").as_bool();
  return s;
}

TEST(Cost, AgreesWithThePageOnTheSharedCases) {
  const auto fixture =
      bj::parse(test::read_file(std::string(VANTORA_TEST_DATA) + "/cost/summaries.json"));
  const auto table = prices_from_json(fixture.at("table"));
  ASSERT_TRUE(table.ok());
  for (const auto& c : fixture.at("cases").as_array()) {
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    const auto got = summary_cost(summary_of(c.at("summary").as_object()), table.value());
    // A null "want" is a case where no cost can be computed; every other case must give a value.
    if (c.at("want").is_null()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The 1e-12 tolerance allows only rounding differences between the two computations.
    EXPECT_NEAR(got->usd, c.at("want").at("usd").to_number<double>(), 1e-12);
    EXPECT_EQ(got->estimated, c.at("want").at("estimated").as_bool());
  }
}

TEST(Cost, TheShippedTableIsThePagesFile) {
  const auto file =
      bj::parse(test::read_file(std::string(VANTORA_TEST_DATA) + "/../../ui/prices.json"));
  const auto table = prices_from_json(file.at("prices"));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(default_prices(), table.value());
  EXPECT_EQ(prices_taken(), file.at("taken").as_string());
  // A dated model name must resolve to the undated table entry. The ASSERT_NE guards the
  // dereference on the next line.
  ASSERT_NE(price_for("gpt-4o-mini-2024-07-18", default_prices()), nullptr);
  EXPECT_EQ(price_for("gpt-4o-mini-2024-07-18", default_prices())->model, "gpt-4o-mini");
}

// The formats shown are these: nullopt gives "-", zero gives "$0", a tiny cost gives "<$0.0001",
// an estimate gets a "~" prefix, and 1.2 shows two decimals.
TEST(Cost, Texts) {
  EXPECT_EQ(cost_text(std::nullopt), "-");
  EXPECT_EQ(cost_text(Cost{0, false}), "$0");
  EXPECT_EQ(cost_text(Cost{0.00001, false}), "<$0.0001");
  EXPECT_EQ(cost_text(Cost{0.0123, true}), "~$0.0123");
  EXPECT_EQ(cost_text(Cost{1.2, false}), "$1.20");
}

}  // namespace
}  // namespace vantora::app
