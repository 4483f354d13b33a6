#include "app/commands.hpp"

#include <utility>

#include "app/config_file.hpp"
#include "store/store.hpp"

namespace vantora::app {

namespace asio = boost::asio;

std::string notice_text(const UnusableConfig& unusable) {
  const std::string file = unusable.file.string();
  const std::string aside = unusable.set_aside.string();
  if (unusable.moved) {
    return "Could not use " + file + " (" + unusable.reason + "); it was set aside as " + aside +
           " and the default configuration is in use.";
  }
  return "Could not use " + file + " (" + unusable.reason +
         "); the default configuration is in use. The file is kept: the next save sets it aside "
         "as " +
         aside + ".";
}

void write_json(json::Writer& w, const Status& status) {
  w.begin_object();
  w.member("running", status.running);
  w.member("address", status.address);
  w.member("error", status.error);
  w.key("config");
  proxy::write_json(w, status.config);
  w.key("config_notice");
  if (const auto& n = status.config_notice) {
    w.begin_object();
    w.member("file", n->file.string());
    w.member("set_aside_as", n->set_aside.string());
    w.member("reason", n->reason);
    w.member("moved", n->moved);
    w.member("message", notice_text(*n));
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

std::string to_json(const Status& status) {
  std::string out;
  json::Writer w(out);
  write_json(w, status);
  return out;
}

asio::awaitable<Status> get_status(AppState& state) {
  Status status;
  auto proxy = co_await state.proxy.lock();
  auto error = co_await state.error.lock();
  auto config = co_await state.config.lock();
  auto notice = co_await state.config_notice.lock();
  status.running = proxy->has_value();
  if (*proxy) status.address = address_text((*proxy)->addr());
  status.error = *error;
  status.config = *config;
  if (*notice && !(*notice)->dismissed) status.config_notice = (*notice)->file;
  co_return status;
}

namespace {

// Saves the configuration, setting aside first a file start-up could not
// use. The caller holds state.config.
asio::awaitable<Result<std::monostate>> save(AppState& state, const proxy::ProxyConfig& config) {
  auto notice = co_await state.config_notice.lock();
  auto prices = co_await state.prices.lock();
  co_return save_config(state.config_path, config, *prices, *notice ? &(*notice)->file : nullptr);
}

}  // namespace

asio::awaitable<std::optional<PriceTable>> get_prices(AppState& state) {
  auto prices = co_await state.prices.lock();
  co_return *prices;
}

asio::awaitable<Result<std::optional<PriceTable>>> set_prices(std::shared_ptr<AppState> state,
                                                              std::optional<PriceTable> table) {
  auto config = co_await state->config.lock();
  {
    auto prices = co_await state->prices.lock();
    *prices = std::move(table);
  }
  // Saves are serialised by the config lock held here.
  auto saved = co_await save(*state, *config);
  if (!saved) co_return saved.error();
  co_return co_await get_prices(*state);
}

asio::awaitable<Status> dismiss_config_notice(AppState& state) {
  {
    auto notice = co_await state.config_notice.lock();
    if (*notice) (*notice)->dismissed = true;
  }
  co_return co_await get_status(state);
}

asio::awaitable<Result<Status>> set_port(std::shared_ptr<AppState> state, std::uint16_t port) {
  {
    auto config = co_await state->config.lock();
    config->port = port;
    auto saved = co_await save(*state, *config);
    if (!saved) co_return saved.error();
  }
  co_await restart(state);
  co_return co_await get_status(*state);
}

Result<std::monostate> check_routes(const std::vector<proxy::Route>& routes) {
  for (const auto& route : routes) {
    std::string_view segment = route.prefix;
    while (segment.starts_with('/'))
      segment.remove_prefix(1);
    while (segment.ends_with('/'))
      segment.remove_suffix(1);
    if (segment.empty() || segment.find('/') != std::string_view::npos) {
      return Error{"Invalid route prefix '" + route.prefix + "': use a single path segment"};
    }
    std::string_view upstream = route.upstream;
    if (!upstream.starts_with("http://") && !upstream.starts_with("https://")) {
      return Error{"Upstream for '" + route.prefix + "' must start with http:// or https://"};
    }
  }
  return std::monostate{};
}

asio::awaitable<Result<Status>> set_routes(std::shared_ptr<AppState> state,
                                           std::vector<proxy::Route> routes) {
  if (auto checked = check_routes(routes); !checked) co_return checked.error();
  {
    auto config = co_await state->config.lock();
    config->routes = routes;
    auto saved = co_await save(*state, *config);
    if (!saved) co_return saved.error();
  }
  {
    auto proxy = co_await state->proxy.lock();
    if (*proxy) (*proxy)->set_routes(std::move(routes));
  }
  co_return co_await get_status(*state);
}

asio::awaitable<Result<Status>> reset_routes(std::shared_ptr<AppState> state) {
  // A named local, not a temporary inside the co_await expression: g++ 12
  // mishandles those.
  std::vector<proxy::Route> routes = proxy::default_routes();
  co_return co_await set_routes(std::move(state), std::move(routes));
}

std::string list_exchanges(const store::Store& store) {
  const auto summaries = store.list();
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : summaries)
    store::write_json(w, s);
  w.end_array();
  return out;
}

std::string get_exchange(const store::Store& store, std::uint64_t id) {
  const auto exchange = store.get(id);
  if (!exchange) return "null";
  return store::to_json(*exchange);
}

std::string clear_exchanges(store::Store& store) {
  store.clear();
  return "null";
}

// ---- Dispatch ------------------------------------------------------------------

namespace {

Error missing(std::string_view arg, std::string_view command) {
  return Error{"missing argument '" + std::string(arg) + "' for command '" + std::string(command) +
               "'"};
}

Error invalid(std::string_view arg, std::string_view command, std::string_view why) {
  return Error{"invalid argument '" + std::string(arg) + "' for command '" + std::string(command) +
               "': " + std::string(why)};
}

const boost::json::value* find_arg(const boost::json::value& args, std::string_view name) {
  const auto* obj = args.if_object();
  return obj ? obj->if_contains(name) : nullptr;
}

// A JSON integer (never a float, however round) within [0, max].
std::optional<std::uint64_t> unsigned_integer(const boost::json::value& v, std::uint64_t max) {
  if (v.is_uint64()) {
    if (v.get_uint64() <= max) return v.get_uint64();
  } else if (v.is_int64()) {
    auto n = v.get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Command> parse_command(std::string_view name, const boost::json::value& args) {
  if (name == "get_status") return Command{command::GetStatus{}};
  if (name == "reset_routes") return Command{command::ResetRoutes{}};
  if (name == "list_exchanges") return Command{command::ListExchanges{}};
  if (name == "clear_exchanges") return Command{command::ClearExchanges{}};
  if (name == "dismiss_config_notice") return Command{command::DismissConfigNotice{}};
  if (name == "get_prices") return Command{command::GetPrices{}};
  if (name == "reset_prices") return Command{command::ResetPrices{}};
  if (name == "set_prices") {
    const auto* prices = find_arg(args, "prices");
    if (prices == nullptr) return missing("prices", name);
    auto parsed = prices_from_json(*prices);
    if (!parsed) return invalid("prices", name, parsed.error().message);
    return Command{command::SetPrices{std::move(parsed).value()}};
  }
  if (name == "set_port") {
    const auto* port = find_arg(args, "port");
    if (port == nullptr) return missing("port", name);
    auto n = unsigned_integer(*port, 65535);
    if (!n) return invalid("port", name, "expected an integer from 0 to 65535");
    return Command{command::SetPort{static_cast<std::uint16_t>(*n)}};
  }
  if (name == "get_exchange") {
    const auto* id = find_arg(args, "id");
    if (id == nullptr) return missing("id", name);
    auto n = unsigned_integer(*id, UINT64_MAX);
    if (!n) return invalid("id", name, "expected a non-negative integer");
    return Command{command::GetExchange{*n}};
  }
  if (name == "set_routes") {
    const auto* routes = find_arg(args, "routes");
    if (routes == nullptr) return missing("routes", name);
    if (!routes->is_array()) return invalid("routes", name, "expected an array of routes");
    auto parsed = proxy::routes_from_json(*routes);
    if (!parsed) return invalid("routes", name, parsed.error().message);
    return Command{command::SetRoutes{std::move(parsed).value()}};
  }
  return Error{"unknown command '" + std::string(name) + "'"};
}

bool runs_synchronously(const Command& command) {
  return std::holds_alternative<command::ListExchanges>(command) ||
         std::holds_alternative<command::GetExchange>(command) ||
         std::holds_alternative<command::ClearExchanges>(command);
}

Result<std::string> run_sync(AppState& state, const Command& c) {
  if (std::holds_alternative<command::ListExchanges>(c)) return list_exchanges(*state.store);
  if (const auto* get = std::get_if<command::GetExchange>(&c)) {
    return get_exchange(*state.store, get->id);
  }
  if (std::holds_alternative<command::ClearExchanges>(c)) return clear_exchanges(*state.store);
  return Error{"not a synchronous command"};
}

asio::awaitable<Result<std::string>> run_async(std::shared_ptr<AppState> state, Command c) {
  auto answer = [](const Result<Status>& r) -> Result<std::string> {
    if (!r) return r.error();
    return to_json(r.value());
  };
  auto prices_json = [](const std::optional<PriceTable>& table) {
    if (!table) return std::string("null");
    std::string out;
    json::Writer w(out);
    write_json(w, *table);
    return out;
  };
  auto prices_answer = [&](const Result<std::optional<PriceTable>>& r) -> Result<std::string> {
    if (!r) return r.error();
    return prices_json(r.value());
  };
  if (runs_synchronously(c)) co_return run_sync(*state, c);
  if (std::holds_alternative<command::GetStatus>(c)) {
    co_return to_json(co_await get_status(*state));
  }
  if (auto* p = std::get_if<command::SetPort>(&c)) {
    co_return answer(co_await set_port(state, p->port));
  }
  if (auto* r = std::get_if<command::SetRoutes>(&c)) {
    co_return answer(co_await set_routes(state, std::move(r->routes)));
  }
  if (std::holds_alternative<command::GetPrices>(c)) {
    co_return prices_json(co_await get_prices(*state));
  }
  if (auto* p = std::get_if<command::SetPrices>(&c)) {
    std::optional<PriceTable> table = std::move(p->prices);
    co_return prices_answer(co_await set_prices(state, std::move(table)));
  }
  if (std::holds_alternative<command::ResetPrices>(c)) {
    std::optional<PriceTable> none;
    co_return prices_answer(co_await set_prices(state, std::move(none)));
  }
  if (std::holds_alternative<command::DismissConfigNotice>(c)) {
    co_return to_json(co_await dismiss_config_notice(*state));
  }
  co_return answer(co_await reset_routes(state));
}

}  // namespace vantora::app
