#pragma once

// What the app tests share: the configuration as saved, and one application
// state whose commands are called by name, as the page calls them.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app/commands.hpp"
#include "app/config_file.hpp"
#include "app/state.hpp"
#include "support/files.hpp"
#include "support/io_pool.hpp"

namespace vantora::test {

// The configuration the file at `path` holds, as the next start reads it.
inline proxy::ProxyConfig saved_config(const std::filesystem::path& path) {
  return app::read_config(path, std::chrono::system_clock::now()).config;
}

// The price table the file at `path` holds, as the next start reads it.
inline std::optional<app::PriceTable> saved_prices(const std::filesystem::path& path) {
  return app::read_config(path, std::chrono::system_clock::now()).prices;
}

// One application state on a worker pool, as the application has it, with
// its configuration file in a fresh directory that does not exist yet. No
// proxy runs until a test starts one.
class AppFixture : public testing::Test {
 protected:
  explicit AppFixture(proxy::ProxyConfig config)
      : config_path_(dir_ / "vantora" / "config.json"),
        state_(std::make_shared<app::AppState>(pool_.io().get_executor(),
                                               store::Store::create(store::kAppCapacity),
                                               std::move(config), config_path_)) {}

  void restart_now() { pool_.run(app::restart(state_)); }

  // Calls a command by name, as the page does; the answer's JSON text parsed.
  Result<boost::json::value> call(std::string_view name,
                                  const boost::json::value& args = boost::json::object()) {
    auto command = app::parse_command(name, args);
    if (!command) return command.error();
    Result<std::string> answer = app::runs_synchronously(*command)
                                     ? app::run_sync(*state_, *command)
                                     : pool_.run(app::run_async(state_, std::move(*command)));
    if (!answer) return answer.error();
    return boost::json::parse(answer.value());
  }

  boost::json::value status() {
    auto s = call("get_status");
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value() : boost::json::value();
  }

  // A URL on the running proxy.
  std::string proxy_url(std::string_view path) {
    return "http://" + std::string(status().at("address").as_string()) + std::string(path);
  }

  IoPool pool_{2};
  TempDir dir_;
  std::filesystem::path config_path_;
  std::shared_ptr<app::AppState> state_;
};

}  // namespace vantora::test
