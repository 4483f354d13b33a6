// The user's price table: its JSON form, its place in the configuration file
// beside the configuration, and the commands that read and change it.

#include "app/prices.hpp"

#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/commands.hpp"
#include "app/config_file.hpp"
#include "app/state.hpp"
#include "app_fixture.hpp"
#include "support/io_pool.hpp"

namespace vantora::app {
namespace {

namespace bj = boost::json;
using proxy::ProxyConfig;
using proxy::Route;
using test::read_file;
using test::TempDir;
using test::write_file;

// This is the table that kTwoPrices describes, with fields in the order model, input, output,
// cache_read, cache_write. gpt-4o has no cache_write price, and that serialises as null.
PriceTable two_prices() {
  return {Price{"gpt-4o", 2.5, 10, 1.25, std::nullopt}, Price{"claude-sonnet-4", 3, 15, 0.3, 3.75}};
}

TEST(PricesFromJson, TakesWellFormedEntriesAndNamesTheFirstBadOne) {
  // The unknown member "x" is ignored. "free" leaves out both cache prices, so they become nullopt
  // rather than zero.
  auto ok = prices_from_json(bj::parse(
      R"([{"model":"gpt-4o","input":2.5,"output":10,"cache_read":1.25,"cache_write":null,"x":1},
          {"model":"claude-sonnet-4","input":3,"output":15,"cache_read":0.3,"cache_write":3.75},
          {"model":"free","input":0,"output":0}])"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  PriceTable want = two_prices();
  want.push_back(Price{"free", 0, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(ok.value(), want);
  // An empty array is a valid, empty table.
  EXPECT_TRUE(prices_from_json(bj::parse("[]")).ok());

  struct Case {
    const char* json;
    const char* error;
  };
  // Entries are numbered from 1, and the message names the first bad one. In the third case the
  // first entry is good and the second lacks "model", so the error is for price 2. The string "2"
  // is not a number, and true is not accepted for an optional price; only null is.
  const Case cases[] = {
      {R"({"model":"m"})", "expected an array of prices"},
      {R"([1])", "price 1: expected an object"},
      {R"([{"model":"a","input":1,"output":1},{"input":1,"output":1}])",
       "price 2: \"model\" must be a non-empty name of at most 256 bytes"},
      {R"([{"model":"","input":1,"output":1}])",
       "price 1: \"model\" must be a non-empty name of at most 256 bytes"},
      {R"([{"model":"m","output":1}])", "price 1: \"input\" must be a non-negative number"},
      {R"([{"model":"m","input":-1,"output":1}])",
       "price 1: \"input\" must be a non-negative number"},
      {R"([{"model":"m","input":1,"output":"2"}])",
       "price 1: \"output\" must be a non-negative number"},
      {R"([{"model":"m","input":1,"output":1,"cache_read":-0.5}])",
       "price 1: \"cache_read\" must be a non-negative number or null"},
      {R"([{"model":"m","input":1,"output":1,"cache_write":true}])",
       "price 1: \"cache_write\" must be a non-negative number or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = prices_from_json(bj::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // A table of kMaxPrices + 1 entries is refused as a whole, even though each entry is valid
  // alone. A model name one byte over kMaxModelName is refused too.
  bj::array many;
  for (std::size_t i = 0; i <= kMaxPrices; ++i)
    many.push_back(bj::object{{"model", "m"}, {"input", 1}, {"output", 1}});
  EXPECT_FALSE(prices_from_json(many).ok());
  EXPECT_FALSE(prices_from_json(bj::parse(R"([{"model":")" + std::string(kMaxModelName + 1, 'x') +
                                          R"(","input":1,"output":1}])"))
                   .ok());
}

TEST(PricesInTheConfigFile, FollowTheConfigurationWhoseLinesStayAsTheyWere) {
  TempDir dir;
  const auto path = dir / "config.json";
  ProxyConfig config;
  config.port = 9000;
  config.routes = {Route("openai", "https://api.openai.com")};
  // The file is saved without a table first, to get the text that the table-less file must keep.
  ASSERT_TRUE(save_config(path, config).ok());
  const std::string without = read_file(path);

  ASSERT_TRUE(save_config(path, config, two_prices()).ok());
  const std::string with = read_file(path);
  // The file with prices equals the file without them minus its last two characters, followed by a
  // comma, a newline, the "prices" member and a closing brace. So every earlier line stays as it
  // was and the table goes last. Numbers are written in short form (10, 0.3), and a missing cache
  // price is written as null.
  EXPECT_EQ(with, without.substr(0, without.size() - 2) +
                      ",\n"
                      "  \"prices\": [\n"
                      "    {\n"
                      "      \"model\": \"gpt-4o\",\n"
                      "      \"input\": 2.5,\n"
                      "      \"output\": 10,\n"
                      "      \"cache_read\": 1.25,\n"
                      "      \"cache_write\": null\n"
                      "    },\n"
                      "    {\n"
                      "      \"model\": \"claude-sonnet-4\",\n"
                      "      \"input\": 3,\n"
                      "      \"output\": 15,\n"
                      "      \"cache_read\": 0.3,\n"
                      "      \"cache_write\": 3.75\n"
                      "    }\n"
                      "  ]\n"
                      "}");
  // The configuration part loads unchanged beside the table.
  EXPECT_EQ(test::saved_config(path), config) << "the configuration loads as before";
  EXPECT_EQ(test::saved_prices(path), two_prices());

  // An empty table is saved and read back as an empty table, not as no table. Passing nullopt
  // removes the member, and the file is again byte for byte the one without prices.
  ASSERT_TRUE(save_config(path, config, PriceTable{}).ok());
  EXPECT_EQ(test::saved_prices(path), PriceTable{}) << "an empty table is a table";
  ASSERT_TRUE(save_config(path, config, std::nullopt).ok());
  EXPECT_EQ(read_file(path), without) << "no table: the member is left out";
  EXPECT_EQ(test::saved_prices(path), std::nullopt);
}

TEST(PricesInTheConfigFile, ABadPricesMemberMakesTheFileUnusableLikeAnyBadMember) {
  // The configuration is valid in every case, so only the prices member can make the file
  // unusable.
  const std::string config = R"("bind":"127.0.0.1","port":9001,"routes":[])";
  struct Case {
    const char* member;
    const char* reason;
  };
  const Case cases[] = {
      {R"("prices":{"gpt-4o":1})", "invalid value for \"prices\": expected an array of prices"},
      {R"("prices":[{"model":"m","input":-1,"output":1}])",
       "invalid value for \"prices\": price 1: \"input\" must be a non-negative number"},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    TempDir dir;
    const auto path = dir / "config.json";
    write_file(path, "{" + config + "," + c.member + "}");
    auto loaded = read_config(path, now);
    // A bad member spoils the whole file. The configuration falls back to the defaults, the table
    // is dropped, and the reason names the member before prices_from_json's own message.
    EXPECT_EQ(loaded.config, ProxyConfig::defaults());
    ASSERT_TRUE(loaded.unusable.has_value()) << "set aside by the next save, not dropped";
    EXPECT_EQ(loaded.unusable->reason, c.reason);
    EXPECT_EQ(loaded.prices, std::nullopt);
  }
  TempDir dir;
  // Null is accepted and means no table, unlike a bad value. The file's port 9001 is kept and
  // nothing is marked unusable.
  write_file(dir / "null.json", "{" + config + R"(,"prices":null})");
  auto loaded = read_config(dir / "null.json", now);
  EXPECT_EQ(loaded.config.port, 9001) << "null: no table, the defaults apply";
  EXPECT_FALSE(loaded.unusable.has_value());
  EXPECT_EQ(loaded.prices, std::nullopt);
  // A file that does not exist also gives no table.
  EXPECT_EQ(test::saved_prices(dir / "missing.json"), std::nullopt);
}

// The commands on one application state, no proxy started (none is needed).
class PriceCommands : public test::AppFixture {
 protected:
  PriceCommands() : AppFixture(ProxyConfig::defaults()) {}
};

// This is the JSON form of two_prices(). set_prices and get_prices answer with exactly this value.
const char* kTwoPrices =
    R"([{"model":"gpt-4o","input":2.5,"output":10,"cache_read":1.25,"cache_write":null},)"
    R"({"model":"claude-sonnet-4","input":3,"output":15,"cache_read":0.3,"cache_write":3.75}])";

TEST_F(PriceCommands, SetGetAndResetSaveTheTableBesideTheConfiguration) {
  // Before any set the answer is null, which means the page's default prices apply.
  auto none = call("get_prices");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().is_null()) << "the page's defaults apply";

  auto set = call("set_prices", bj::object{{"prices", bj::parse(kTwoPrices)}});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set.value(), bj::parse(kTwoPrices));
  EXPECT_EQ(call("get_prices").value(), bj::parse(kTwoPrices));
  EXPECT_EQ(test::saved_prices(config_path_), two_prices()) << "saved";
  EXPECT_EQ(test::saved_config(config_path_), ProxyConfig::defaults());

  // A later change of the routes keeps the prices in the file.
  auto routes =
      call("set_routes", bj::parse(R"({"routes":[{"prefix":"a","upstream":"http://a"}]})"));
  ASSERT_TRUE(routes.ok()) << routes.error().message;
  EXPECT_EQ(test::saved_prices(config_path_), two_prices());
  // The routes change itself is saved alongside the kept prices.
  EXPECT_EQ(test::saved_config(config_path_).routes, std::vector<Route>{Route("a", "http://a")});

  // Resetting answers null and removes the member from the file entirely, not just its entries.
  auto reset = call("reset_prices");
  ASSERT_TRUE(reset.ok());
  EXPECT_TRUE(reset.value().is_null());
  EXPECT_TRUE(call("get_prices").value().is_null());
  EXPECT_EQ(test::saved_prices(config_path_), std::nullopt);
  EXPECT_EQ(read_file(config_path_).find("prices"), std::string::npos);
}

// Each error puts the command and argument names before prices_from_json's message. A missing
// argument and a null argument get different messages.
TEST_F(PriceCommands, BadArgumentsChangeNothing) {
  struct Case {
    bj::value args;
    std::string error;
  };
  const Case cases[] = {
      {bj::object(), "missing argument 'prices' for command 'set_prices'"},
      {bj::object{{"prices", nullptr}},
       "invalid argument 'prices' for command 'set_prices': expected an array of prices"},
      {bj::parse(R"({"prices":[{"model":"m","input":1}]})"),
       "invalid argument 'prices' for command 'set_prices': price 1: \"output\" must be a "
       "non-negative number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bj::serialize(c.args));
    auto r = call("set_prices", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // After all the refusals the table is still unset, and no configuration file has been created.
  EXPECT_TRUE(call("get_prices").value().is_null());
  EXPECT_FALSE(std::filesystem::exists(config_path_));
}

TEST_F(PriceCommands, AFailedSaveKeepsTheTableInMemoryAndSaysWhy) {
  // A plain file placed where the configuration's directory is expected makes the save fail with
  // the operating system's message.
  write_file(dir_ / "vantora", "a file where the directory should be");
  auto r = call("set_prices", bj::object{{"prices", bj::parse(kTwoPrices)}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
  // Even though the save failed, the new table stays in memory, so get_prices answers with it.
  EXPECT_EQ(call("get_prices").value(), bj::parse(kTwoPrices));
}

TEST_F(PriceCommands, TheTableLoadedAtStartIsTheOneAnswered) {
  ASSERT_TRUE(save_config(config_path_, ProxyConfig::defaults(), two_prices()).ok());
  // A fresh state is built from what the file holds, as at start-up. get_prices must answer with
  // the loaded table without any set_prices call.
  auto state = std::make_shared<AppState>(pool_.io().get_executor(),
                                          store::Store::create(store::kAppCapacity),
                                          test::saved_config(config_path_), config_path_,
                                          std::nullopt, test::saved_prices(config_path_));
  auto table = pool_.run(get_prices(*state));
  EXPECT_EQ(table, two_prices());
}

// The window's layout is kept in the same file, beside the prices.
TEST_F(PriceCommands, TheWindowLayoutIsSavedBesideThePricesAndReadBack) {
  EXPECT_TRUE(call("get_window").value().is_null()) << "no layout saved yet";
  // Prices are saved first, so the checks below show the layout and the table kept side by side in
  // one file.
  ASSERT_TRUE(call("set_prices", bj::object{{"prices", bj::parse(kTwoPrices)}}).ok());
  const auto layout = bj::parse(R"({"split":0.38,"columns":{"Model":220,"Cost":70}})");
  auto set = call("set_window", bj::object{{"layout", layout}});
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set.value(), layout);
  EXPECT_EQ(call("get_window").value(), layout);

  // Reading back from disk, the layout, the prices and the default configuration all load, and
  // nothing is marked unusable.
  auto loaded = read_config(config_path_, std::chrono::system_clock::now());
  EXPECT_FALSE(loaded.unusable.has_value());
  ASSERT_TRUE(loaded.window.has_value());
  EXPECT_EQ(bj::value(*loaded.window), layout);
  EXPECT_EQ(loaded.prices, two_prices());
  EXPECT_EQ(loaded.config, ProxyConfig::defaults());

  struct Case {
    const char* window;
    const char* why;
  };
  // These layouts are refused: split must be a number from 0.1 to 0.9, column widths must be from
  // 16 to 2000, and unknown members are rejected. Each message is prefixed with the command and
  // argument names.
  const Case cases[] = {
      {R"([0.5])", "expected an object"},
      {R"({"split":0.95})", "\"split\" must be from 0.1 to 0.9"},
      {R"({"split":"half"})", "\"split\" must be a number"},
      {R"({"columns":{"Model":-3}})",
       "the width of column \"Model\" must be a number from 16 to 2000"},
      {R"({"height":3})", "unknown member \"height\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto r = call("set_window", bj::object{{"layout", bj::parse(c.window)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              std::string("invalid argument 'layout' for command 'set_window': ") + c.why);
  }
  EXPECT_EQ(call("get_window").value(), layout) << "a refused layout changes nothing";

  // A bad layout in the file is set aside like any other bad member.
  write_file(config_path_, R"({"bind":"127.0.0.1","port":9001,"routes":[],"window":{"split":2}})");
  // A split of 2 in the file is out of range, so the whole file is marked unusable, with the
  // window member named in the reason.
  auto bad = read_config(config_path_, std::chrono::system_clock::now());
  ASSERT_TRUE(bad.unusable.has_value());
  EXPECT_EQ(bad.unusable->reason,
            "invalid value for \"window\": \"split\" must be from 0.1 to 0.9");
}

}  // namespace
}  // namespace vantora::app
