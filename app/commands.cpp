/*
 * Turns the window page's commands into JSON answers. parse_command finds a name in kCommands and
 * checks its arguments into one alternative of Command. The dispatcher asks runs_synchronously and
 * needs_file, then hands the command to run_sync on its own thread or to run_async as a coroutine,
 * each choosing the run overload for that type. Plain overloads read the store or the opened
 * session; those touching configuration go through the get_ and set_ functions, which hop to the
 * state's strand, save the file and may restart the proxy. Every successful reply passes
 * bounded().
 */
#include "app/commands.hpp"

#include <functional>
#include <unordered_set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "app/atomic_file.hpp"
#include "app/config_file.hpp"
#include "app/curl.hpp"
#include "app/har.hpp"
#include "app/resend.hpp"
#include "app/session.hpp"
#include "app/trace_export.hpp"
#include "store/store.hpp"
#include "store/threads.hpp"

namespace vantora::app {

namespace asio = boost::asio;

// Two wordings: a file already renamed aside says where it went; one still in place says where the
// next save will put it.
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
  // Null both when start-up used its file and when the notice was dismissed, since status_now
  // leaves a dismissed notice out.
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

namespace {

// The status as the state holds it now. On the strand.
Status status_now(const AppState& state) {
  Status status;
  // Running means a proxy object is held; without one the address stays at its default.
  status.running = state.proxy.has_value();
  if (state.proxy) status.address = address_text(state.proxy->addr());
  status.error = state.error;
  status.config = state.config;
  // A dismissed notice only stops being shown: it stays in the state, so save() below still passes
  // its file along.
  if (state.config_notice && !state.config_notice->dismissed)
    status.config_notice = state.config_notice->file;
  return status;
}

// Saves the configuration and prices as the state holds them, setting aside
// first a file start-up could not use. On the strand, so saves never overlap.
Result<std::monostate> save(AppState& state) {
  // The unusable file is passed only while a notice exists, null otherwise.
  return save_config(state.config_path, state.config, state.prices,
                     state.config_notice ? &state.config_notice->file : nullptr, state.window);
}

// The *_here coroutines run on the state's strand, reached through on_strand in the public
// functions further down; they hold the state by shared pointer for the task's lifetime.
asio::awaitable<Status> get_status_here(std::shared_ptr<AppState> state) {
  co_return status_now(*state);
}

asio::awaitable<std::optional<PriceTable>> get_prices_here(std::shared_ptr<AppState> state) {
  co_return state->prices;
}

asio::awaitable<Result<std::optional<PriceTable>>> set_prices_here(
    std::shared_ptr<AppState> state, std::optional<PriceTable> table) {
  // Assigned before saving because save() writes what the state holds; if the save fails, the
  // caller gets its error instead of the table.
  state->prices = std::move(table);
  auto saved = save(*state);
  if (!saved) co_return saved.error();
  co_return state->prices;
}

asio::awaitable<std::optional<boost::json::object>> get_window_here(
    std::shared_ptr<AppState> state) {
  co_return state->window;
}

asio::awaitable<Result<boost::json::object>> set_window_here(std::shared_ptr<AppState> state,
                                                             boost::json::object window) {
  state->window = std::move(window);
  if (auto saved = save(*state); !saved) co_return saved.error();
  co_return *state->window;
}

asio::awaitable<Status> dismiss_here(std::shared_ptr<AppState> state) {
  if (state->config_notice) state->config_notice->dismissed = true;
  co_return status_now(*state);
}

asio::awaitable<Result<Status>> set_port_here(std::shared_ptr<AppState> state, std::uint16_t port) {
  // Saved before the restart, so the file holds the new port whatever the restart does; the status
  // taken afterwards shows the new address or the start's error.
  state->config.port = port;
  if (auto saved = save(*state); !saved) co_return saved.error();
  co_await restart(state);
  co_return status_now(*state);
}

asio::awaitable<Result<Status>> set_routes_here(std::shared_ptr<AppState> state,
                                                std::vector<proxy::Route> routes) {
  // Copied, not moved: the vector is still needed below for the running proxy and the live table.
  state->config.routes = routes;
  if (auto saved = save(*state); !saved) co_return saved.error();
  // A server still starting takes the new table once it is up.
  if (state->proxy) {
    // The proxy and the state's live copy both take the table, so they match what was just saved.
    state->proxy->set_routes(routes);
    state->set_live_routes(std::move(routes));
  }
  co_return status_now(*state);
}

// A shared pointer to a state the caller holds by reference: the state
// outlives every command (it lives until the process ends).
std::shared_ptr<AppState> unowned(AppState& state) {
  // The aliasing constructor with an empty owner: no reference is counted and nothing is ever
  // deleted through it, which lets the functions taking AppState& still hand a shared pointer to
  // the *_here tasks.
  return std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &state);
}

}  // namespace

asio::awaitable<Status> get_status(AppState& state) {
  co_return co_await on_strand(state, get_status_here(unowned(state)));
}

asio::awaitable<std::optional<boost::json::object>> get_window(AppState& state) {
  co_return co_await on_strand(state, get_window_here(unowned(state)));
}

asio::awaitable<Result<boost::json::object>> set_window(std::shared_ptr<AppState> state,
                                                        boost::json::object window) {
  // Taken before the call because the same argument list moves `state` away, and argument
  // evaluation order is unspecified: dereferencing `state` beside std::move(state) could read a
  // moved-from pointer.
  const AppState& on = *state;
  co_return co_await on_strand(on, set_window_here(std::move(state), std::move(window)));
}

asio::awaitable<std::optional<PriceTable>> get_prices(AppState& state) {
  co_return co_await on_strand(state, get_prices_here(unowned(state)));
}

asio::awaitable<Result<std::optional<PriceTable>>> set_prices(std::shared_ptr<AppState> state,
                                                              std::optional<PriceTable> table) {
  const AppState& on = *state;
  co_return co_await on_strand(on, set_prices_here(std::move(state), std::move(table)));
}

asio::awaitable<Status> dismiss_config_notice(AppState& state) {
  co_return co_await on_strand(state, dismiss_here(unowned(state)));
}

asio::awaitable<Result<Status>> set_port(std::shared_ptr<AppState> state, std::uint16_t port) {
  const AppState& on = *state;
  co_return co_await on_strand(on, set_port_here(std::move(state), port));
}

Result<std::monostate> check_routes(const std::vector<proxy::Route>& routes) {
  for (const auto& route : routes) {
    // Slashes at both ends are ignored. Example: "/v1/" becomes "v1" and passes; "/" becomes empty
    // and "a/b" keeps an inner slash, so both are refused.
    std::string_view segment = route.prefix;
    while (segment.starts_with('/'))
      segment.remove_prefix(1);
    while (segment.ends_with('/'))
      segment.remove_suffix(1);
    if (segment.empty() || segment.find('/') != std::string_view::npos) {
      return Error{"Invalid route prefix '" + route.prefix + "': use a single path segment"};
    }
    std::string_view upstream = route.upstream;
    // Only the scheme is checked here.
    if (!upstream.starts_with("http://") && !upstream.starts_with("https://")) {
      return Error{"Upstream for '" + route.prefix + "' must start with http:// or https://"};
    }
  }
  // An empty list passes, since there is nothing to refuse.
  return std::monostate{};
}

asio::awaitable<Result<Status>> set_routes(std::shared_ptr<AppState> state,
                                           std::vector<proxy::Route> routes) {
  // Checked before the hop to the strand, so a refused table never reaches the saved file or the
  // running proxy.
  if (auto checked = check_routes(routes); !checked) co_return checked.error();
  const AppState& on = *state;
  co_return co_await on_strand(on, set_routes_here(std::move(state), std::move(routes)));
}

asio::awaitable<Result<Status>> reset_routes(std::shared_ptr<AppState> state) {
  // A named local, not a temporary inside the co_await expression: g++ 12
  // mishandles those.
  std::vector<proxy::Route> routes = proxy::default_routes();
  co_return co_await set_routes(std::move(state), std::move(routes));
}

std::string list_exchanges(const store::Store& store) {
  // The summaries are taken once and written as one JSON array in the order list() returns them.
  const auto summaries = store.list();
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : summaries)
    store::write_json(w, s);
  w.end_array();
  return out;
}

Result<std::string> get_exchange(const store::Store& store, std::uint64_t id, const FramePage& page,
                                 std::size_t budget) {
  auto exchange = store.get(id);
  // An id the store does not hold answers JSON null, not an error.
  if (!exchange) return std::string("null");
  // `page` and `budget` go to exchange_reply with the copy get() returned.
  return exchange_reply(std::move(*exchange), page, budget);
}

std::string clear_exchanges(store::Store& store, std::optional<std::uint64_t> up_to_id) {
  store.clear(up_to_id);
  return "null";
}

// ---- Dispatch ------------------------------------------------------------------

namespace {

// The wording shared by argument errors, e.g. "missing argument 'id' for command 'as_curl'".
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
  // Boost.JSON may store a non-negative integer as int64 or uint64, so both are accepted; a double
  // such as 3.0 matches neither. Example: -1 fails n >= 0, and 70000 against a max of 65535 fails
  // the bound.
  if (v.is_uint64()) {
    if (v.get_uint64() <= max) return v.get_uint64();
  } else if (v.is_int64()) {
    auto n = v.get_int64();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// "session": an optional boolean, false when absent.
// A flag: false when absent or null.
Result<bool> flag_arg(const boost::json::value& args, std::string_view arg,
                      std::string_view command) {
  const auto* v = find_arg(args, arg);
  // A null counts as absent, so the page may send null to mean false.
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return invalid(arg, command, "expected true or false");
  return v->get_bool();
}

Result<bool> session_arg(const boost::json::value& args, std::string_view command) {
  return flag_arg(args, "session", command);
}

// "ids": null (or absent) for every exchange, else an array of ids.
Result<Ids> ids_arg(const boost::json::value& args, std::string_view command) {
  const auto* v = find_arg(args, "ids");
  // Absent and null both give Ids{}, the value that stands for every exchange.
  if (v == nullptr || v->is_null()) return Ids{};
  const auto* a = v->if_array();
  if (a == nullptr) return invalid("ids", command, "expected null or an array of ids");
  std::vector<std::uint64_t> ids;
  for (const auto& e : *a) {
    // One element that is not a non-negative integer refuses the whole list.
    auto n = unsigned_integer(e, UINT64_MAX);
    if (!n) return invalid("ids", command, "expected null or an array of ids");
    ids.push_back(*n);
  }
  return Ids{std::move(ids)};
}

Result<std::uint64_t> id_arg(const boost::json::value& args, std::string_view command) {
  const auto* id = find_arg(args, "id");
  // Unlike the flags, a present null is not absent: it fails unsigned_integer and is reported as
  // invalid.
  if (id == nullptr) return missing("id", command);
  auto n = unsigned_integer(*id, UINT64_MAX);
  if (!n) return invalid("id", command, "expected a non-negative integer");
  return *n;
}

}  // namespace

namespace {

// For commands without arguments: whatever the page sends in `args` is ignored.
template <class C>
Result<Command> no_args(std::string_view, const boost::json::value&) {
  return Command{C{}};
}

// "up_to_id": absent or null clears every exchange.
Result<Command> parse_clear_exchanges(std::string_view name, const boost::json::value& args) {
  const auto* v = find_arg(args, "up_to_id");
  if (v == nullptr || v->is_null()) return Command{command::ClearExchanges{}};
  auto n = unsigned_integer(*v, UINT64_MAX);
  if (!n) return invalid("up_to_id", name, "expected null or a non-negative integer");
  return Command{command::ClearExchanges{*n}};
}

Result<Command> parse_set_prices(std::string_view name, const boost::json::value& args) {
  const auto* prices = find_arg(args, "prices");
  if (prices == nullptr) return missing("prices", name);
  // prices_from_json's own message becomes the reason after the argument's name.
  auto parsed = prices_from_json(*prices);
  if (!parsed) return invalid("prices", name, parsed.error().message);
  return Command{command::SetPrices{std::move(parsed).value()}};
}

Result<Command> parse_set_window(std::string_view name, const boost::json::value& args) {
  const auto* layout = find_arg(args, "layout");
  if (layout == nullptr) return missing("layout", name);
  auto parsed = window_from_json(*layout);
  if (!parsed) return invalid("layout", name, parsed.error().message);
  return Command{command::SetWindow{std::move(parsed).value()}};
}

Result<Command> parse_list(std::string_view name, const boost::json::value& args) {
  auto session = session_arg(args, name);
  if (!session) return session.error();
  return Command{command::ListExchanges{*session}};
}

// export_har, export_session, save_har_file, save_session_file.
Result<Command> parse_export(std::string_view name, const boost::json::value& args) {
  auto ids = ids_arg(args, name);
  if (!ids) return ids.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  // The name, one of the four routed here, picks the type; SaveFile's path stays empty until the
  // file chooser fills it through set_file.
  if (name == "export_har") return Command{command::ExportHar{*ids, *session}};
  if (name == "export_session") return Command{command::ExportSession{*ids, *session}};
  return Command{command::SaveFile{name == "save_har_file", *ids, *session, {}}};
}

Result<Command> parse_save_body(std::string_view name, const boost::json::value& args) {
  auto id = id_arg(args, name);
  if (!id) return id.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  // The empty path is filled by set_file once the user has chosen where to save.
  return Command{command::SaveBody{*id, *session, {}}};
}

Result<Command> parse_open_session(std::string_view name, const boost::json::value& args) {
  const auto* text = find_arg(args, "text");
  if (text == nullptr) return missing("text", name);
  if (!text->is_string()) return invalid("text", name, "expected a string");
  // The label used when the page sends no name or a null one.
  std::string label = "session";
  if (const auto* n = find_arg(args, "name"); n != nullptr && !n->is_null()) {
    if (!n->is_string()) return invalid("name", name, "expected a string");
    label = std::string(n->get_string());
  }
  return Command{command::OpenSession{std::string(text->get_string()), std::move(label)}};
}

Result<Command> parse_as_curl(std::string_view name, const boost::json::value& args) {
  auto id = id_arg(args, name);
  if (!id) return id.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  return Command{command::AsCurl{*id, *session}};
}

Result<Command> parse_resend(std::string_view name, const boost::json::value& args) {
  auto id = id_arg(args, name);
  if (!id) return id.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  std::optional<std::string> body;
  if (const auto* b = find_arg(args, "body"); b != nullptr && !b->is_null()) {
    if (!b->is_string()) return invalid("body", name, "expected a string");
    body = std::string(b->get_string());
  }
  auto allow = flag_arg(args, "allow_new_target", name);
  if (!allow) return allow.error();
  // Method, path and headers start empty and stay so when their argument is absent or null.
  command::Resend r{*id, std::move(body), *session, *allow, {}, {}, {}};
  // Both string arguments share one loop: each pair names the argument and the field it fills.
  for (auto [arg, out] : {std::pair{"method", &r.method}, std::pair{"path", &r.path}}) {
    const auto* v = find_arg(args, arg);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return invalid(arg, name, "expected a string");
    *out = std::string(v->get_string());
  }
  // "headers": [[name, value], ...], the headers other than credentials.
  if (const auto* h = find_arg(args, "headers"); h != nullptr && !h->is_null()) {
    const auto* list = h->if_array();
    if (list == nullptr)
      return invalid("headers", name, "expected an array of [name, value] pairs");
    text::HeaderPairs pairs;
    for (const auto& p : *list) {
      const auto* pair = p.if_array();
      // Each entry must be an array of exactly two strings; one bad entry refuses the whole list.
      if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
          !(*pair)[1].is_string())
        return invalid("headers", name, "expected an array of [name, value] pairs");
      pairs.emplace_back(std::string((*pair)[0].get_string()),
                         std::string((*pair)[1].get_string()));
    }
    r.headers = std::move(pairs);
  }
  return Command{std::move(r)};
}

Result<Command> parse_list_threads(std::string_view name, const boost::json::value& args) {
  auto session = session_arg(args, name);
  if (!session) return session.error();
  return Command{command::ListThreads{*session}};
}

Result<Command> parse_get_thread(std::string_view name, const boost::json::value& args) {
  auto id = id_arg(args, name);
  if (!id) return id.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  return Command{command::GetThread{*id, *session}};
}

Result<Command> parse_set_port(std::string_view name, const boost::json::value& args) {
  const auto* port = find_arg(args, "port");
  if (port == nullptr) return missing("port", name);
  auto n = unsigned_integer(*port, 65535);
  if (!n) return invalid("port", name, "expected an integer from 0 to 65535");
  return Command{command::SetPort{static_cast<std::uint16_t>(*n)}};
}

Result<Command> parse_get_exchange(std::string_view name, const boost::json::value& args) {
  auto id = id_arg(args, name);
  if (!id) return id.error();
  auto session = session_arg(args, name);
  if (!session) return session.error();
  auto follow = flag_arg(args, "follow", name);
  if (!follow) return follow.error();
  FramePage page;
  // An absent or null value leaves FramePage's default start and limit.
  if (const auto* from = find_arg(args, "frames_from"); from != nullptr && !from->is_null()) {
    auto n = unsigned_integer(*from, UINT64_MAX);
    if (!n) return invalid("frames_from", name, "expected a non-negative integer");
    page.from = *n;
  }
  if (const auto* limit = find_arg(args, "frames_limit"); limit != nullptr && !limit->is_null()) {
    auto n = unsigned_integer(*limit, UINT64_MAX);
    if (!n) return invalid("frames_limit", name, "expected null or a non-negative integer");
    page.limit = *n;
  }
  return Command{command::GetExchange{*id, *session, *follow, page}};
}

Result<Command> parse_set_routes(std::string_view name, const boost::json::value& args) {
  const auto* routes = find_arg(args, "routes");
  if (routes == nullptr) return missing("routes", name);
  // Checked as an array first, so the error names the expected shape before routes_from_json looks
  // inside.
  if (!routes->is_array()) return invalid("routes", name, "expected an array of routes");
  auto parsed = proxy::routes_from_json(*routes);
  if (!parsed) return invalid("routes", name, parsed.error().message);
  return Command{command::SetRoutes{std::move(parsed).value()}};
}

Result<Command> parse_set_otlp(std::string_view name, const boost::json::value& args) {
  const auto* settings = find_arg(args, "settings");
  if (settings == nullptr) return missing("settings", name);
  if (!settings->is_object()) return invalid("settings", name, "expected an object");
  // The object is kept as JSON and handed on whole; no member is checked here.
  return Command{command::SetOtlp{*settings}};
}

// Every command the page may send, by name. What each one does is the
// run() overload for its type below.
struct CommandEntry {
  std::string_view name;
  Result<Command> (*parse)(std::string_view name, const boost::json::value& args);
};
// Searched in order by parse_command, so a name listed twice would only ever reach its first
// entry.
constexpr CommandEntry kCommands[] = {
    {"get_status", no_args<command::GetStatus>},
    {"set_port", parse_set_port},
    {"set_routes", parse_set_routes},
    {"reset_routes", no_args<command::ResetRoutes>},
    {"dismiss_config_notice", no_args<command::DismissConfigNotice>},
    {"list_exchanges", parse_list},
    {"get_exchange", parse_get_exchange},
    {"clear_exchanges", parse_clear_exchanges},
    {"get_prices", no_args<command::GetPrices>},
    {"set_prices", parse_set_prices},
    {"reset_prices", no_args<command::ResetPrices>},
    {"get_window", no_args<command::GetWindow>},
    {"set_window", parse_set_window},
    {"export_har", parse_export},
    {"export_session", parse_export},
    {"save_har_file", parse_export},
    {"save_session_file", parse_export},
    {"open_session", parse_open_session},
    {"open_session_file", no_args<command::OpenFile>},
    {"save_body_file", parse_save_body},
    {"close_session", no_args<command::CloseSession>},
    {"as_curl", parse_as_curl},
    {"resend", parse_resend},
    {"list_threads", parse_list_threads},
    {"get_thread", parse_get_thread},
    {"otlp_status", no_args<command::OtlpStatus>},
    {"get_otlp", no_args<command::GetOtlp>},
    {"set_otlp", parse_set_otlp},
    {"send_test_span", no_args<command::SendTestSpan>},
};

}  // namespace

Result<Command> parse_command(std::string_view name, const boost::json::value& args) {
  // An unknown name fails before any argument is looked at.
  for (const auto& entry : kCommands)
    if (entry.name == name) return entry.parse(name, args);
  return Error{"unknown command '" + std::string(name) + "'"};
}

bool runs_synchronously(const Command& command) {
  // Each command type carries a kSynchronous constant; visit reads it for whichever alternative is
  // held.
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::kSynchronous; }, command);
}

bool needs_file(const Command& command) {
  // These three alternatives wait for a path from the file chooser before they run.
  return std::holds_alternative<command::SaveFile>(command) ||
         std::holds_alternative<command::OpenFile>(command) ||
         std::holds_alternative<command::SaveBody>(command);
}

// A non-empty suggestion also makes the dispatcher show a save dialog; OpenFile gets an empty one
// and so an open dialog. Example: SaveBody for id 42 suggests response-42.txt.
std::string suggested_file_name(const Command& command) {
  if (const auto* body = std::get_if<command::SaveBody>(&command))
    return "response-" + std::to_string(body->id) + ".txt";
  const auto* save = std::get_if<command::SaveFile>(&command);
  if (save == nullptr) return {};
  return save->har ? "vantora.har" : "vantora-session.json";
}

void set_file(Command& command, std::string path) {
  // Only the alternative held takes the path; any other command is left as it was.
  if (auto* save = std::get_if<command::SaveFile>(&command)) save->path = std::move(path);
  if (auto* open = std::get_if<command::OpenFile>(&command)) open->path = std::move(path);
  if (auto* body = std::get_if<command::SaveBody>(&command)) body->path = std::move(path);
}

namespace {

Source source_of(const AppState& state, bool session) {
  // For the live capture the opened session is not looked up at all, so Source reads only the
  // store.
  return Source{state.store.get(), session ? state.opened() : nullptr, session};
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string opened_json(const OpenedSession& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("name", s.name);
  w.member("count", static_cast<std::uint64_t>(s.exchanges.size()));
  w.end_object();
  return out;
}

Result<std::string> opened(AppState& state, Result<OpenedSession> read) {
  if (!read) return read.error();
  OpenedSession s = std::move(read).value();
  // Grouped once, in file order, as the live capture groups as it records:
  // with the session header the configuration names.
  const std::string header = state.store->threads().session_header();
  s.threads = std::make_shared<store::ThreadIndex>(
      thread_settings(header.empty() ? std::nullopt : std::optional<std::string>(header)));
  // add() runs once per exchange in file order, so a later call can join a thread an earlier one
  // opened.
  for (auto& e : s.exchanges)
    e.thread_id = s.threads->add(e);
  // Made const before it is published; the answer is built first because set_opened takes the
  // pointer.
  auto session = std::make_shared<const OpenedSession>(std::move(s));
  std::string answer = opened_json(*session);
  state.set_opened(std::move(session));
  return answer;
}

// Writes an export to `path` through a temporary file of its own beside it,
// renamed into place once complete (AtomicFile): a failed export leaves
// neither a partial file nor any other file changed.
Result<std::string> save_to_file(AppState& state, const command::SaveFile& c) {
  auto cannot = [&](const Error& e) { return Error{"Cannot write " + c.path + ": " + e.message}; };
  auto file = AtomicFile::create(c.path);
  if (!file) return cannot(file.error());
  std::optional<Error> failed;
  // WriteBytes returns nothing, so the writer cannot be stopped: the sink keeps the first write
  // error and drops every later piece.
  const WriteBytes sink = [&](std::string_view piece) {
    if (failed) return;
    if (auto written = file->write(piece); !written) failed = written.error();
  };
  const Source source = source_of(state, c.session);
  auto done = c.har ? write_har(source, c.ids, sink) : write_session(source, c.ids, now_ms(), sink);
  if (!done) return done.error();  // the temporary file goes with `file`
  // A write failure is reported before commit is tried; the temporary file goes with `file`.
  if (failed) return cannot(*failed);
  if (auto committed = file->commit(); !committed) return cannot(committed.error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("path", c.path);
  w.end_object();
  return out;
}

// The response body of `e` as it is saved: the bytes exactly as read when a
// recording kept them whole, else the events kept, joined as they arrived
// (an SSE event ends with a blank line, any other event with a line break;
// a body that was not split into events is its one frame as it is).
std::string raw_body(const store::Exchange& e) {
  std::string out;
  // Chunks win when any were kept and none were cut; a cut recording falls back to the frames.
  if (!e.body_chunks.empty() && !e.body_chunks_cut) {
    for (const auto& c : e.body_chunks)
      out += c.bytes;
    return out;
  }
  // A single frame with nothing dropped comes back without any separator added.
  if (e.frames.size() == 1 && e.frames_dropped == 0) return std::string(e.frames[0].raw.view());
  const bool sse = e.content_type && e.content_type->find("event-stream") != std::string::npos;
  for (const auto& f : e.frames) {
    out += f.raw.view();
    // Example: two SSE frames each come out followed by two line breaks, so the last event still
    // ends with a blank line; other types get one line break after each frame.
    out += sse ? "\n\n" : "\n";
  }
  return out;
}

// Writes the response body of one exchange to the chosen path through an
// AtomicFile, like an export.
Result<std::string> save_body(AppState& state, const command::SaveBody& c) {
  // Looked up in the store or the opened session; an id not found is the lookup's error, not null.
  auto e = source_of(state, c.session).get(c.id);
  if (!e) return e.error();
  // The whole body is built in memory first, so its size is known for the answer.
  const std::string body = raw_body(*e);
  auto cannot = [&](const Error& err) {
    return Error{"Cannot write " + c.path + ": " + err.message};
  };
  auto file = AtomicFile::create(c.path);
  if (!file) return cannot(file.error());
  // One write of the whole body; commit() then renames it over the chosen path.
  if (auto written = file->write(body); !written) return cannot(written.error());
  if (auto committed = file->commit(); !committed) return cannot(committed.error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("path", c.path);
  w.member("bytes", static_cast<std::uint64_t>(body.size()));
  w.end_object();
  return out;
}

// An export handed to the window as one JSON string. Past the reply budget
// only its size is counted, for the message.
Result<std::string> export_text(AppState& state, bool har, const Ids& ids, bool session) {
  const std::string_view what = har ? "HAR export" : "session export";
  const std::size_t budget = state.max_bridge_reply;
  std::string text;
  std::uint64_t bytes = 0;
  // Counting goes on past the budget so the refusal can give the export's full size, while `text`
  // stops growing.
  const WriteBytes sink = [&](std::string_view piece) {
    bytes += piece.size();
    if (bytes <= budget) text.append(piece);
  };
  const Source source = source_of(state, session);
  auto done = har ? write_har(source, ids, sink) : write_session(source, ids, now_ms(), sink);
  if (!done) return done.error();
  // The raw size is checked first, then the quoted and escaped string plus kReplyReserve: escaping
  // can push a text just under the budget over it.
  if (bytes > budget) return too_large(what, bytes);
  auto reply = json_string(text);
  if (reply.size() + kReplyReserve > budget) return too_large(what, reply.size());
  return reply;
}

// A reply the window could not take whole becomes a one-line refusal.
Result<std::string> bounded(const AppState& state, Result<std::string> reply) {
  // Only successful replies are measured; errors pass through unchanged.
  if (reply && reply.value().size() + kReplyReserve > state.max_bridge_reply) {
    return too_large("answer", reply.value().size());
  }
  return reply;
}

}  // namespace

namespace {

// ---- What each command does -------------------------------------------------
// Synchronous ones run on the caller's thread and use only the store and the
// opened session; the others are tasks (those touching the state hop to its
// strand through the command functions above).

Result<std::string> run(AppState& state, const command::ListExchanges& list) {
  // Without `session`, the live store's list; with it, the opened session's exchanges in the order
  // it holds them.
  if (!list.session) return list_exchanges(*state.store);
  const auto session = state.opened();
  if (!session) return Error{"No session is open"};
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& e : session->exchanges)
    store::write_json(w, e.summary());
  w.end_array();
  return out;
}

Result<std::string> run(AppState& state, const command::GetExchange& get) {
  if (!get.session) {
    // Named before the snapshot is taken, so every event after it is kept.
    if (get.follow) state.followed->set(get.id);
    return get_exchange(*state.store, get.id, get.page, state.max_bridge_reply);
  }
  auto e = source_of(state, true).get(get.id);
  // An id the opened session lacks answers null, as on the live path.
  if (!e) return std::string("null");
  return exchange_reply(std::move(e).value(), get.page, state.max_bridge_reply);
}

Result<std::string> run(AppState& state, const command::ClearExchanges& clear) {
  return clear_exchanges(*state.store, clear.up_to_id);
}

Result<std::string> run(AppState& state, const command::CloseSession&) {
  // Readers that have already taken the session's pointer keep their copy until they finish.
  state.set_opened(nullptr);
  return std::string("null");
}

Result<std::string> run(AppState& state, const command::AsCurl& curl) {
  auto e = source_of(state, curl.session).get(curl.id);
  if (!e) return e.error();
  // Both the lookup and the formatting can fail; either error becomes the answer.
  auto line = as_curl(*e);
  if (!line) return line.error();
  // Quoted and escaped as one JSON string.
  return json_string(line.value());
}

// Whole captures (exports, opening a session): plain work on the task's
// thread, nothing awaited.
Result<std::string> run(AppState& state, const command::ExportHar& h) {
  return export_text(state, true, h.ids, h.session);
}
Result<std::string> run(AppState& state, const command::ExportSession& x) {
  return export_text(state, false, x.ids, x.session);
}
Result<std::string> run(AppState& state, const command::OpenSession& o) {
  // The text is parsed in full before anything changes, so text that fails to parse leaves the
  // opened session as it was.
  auto read = read_session(o.text);
  if (!read) return read.error();
  return opened(state, OpenedSession{o.name, std::move(read).value()});
}
Result<std::string> run(AppState& state, const command::OpenFile& f) {
  return opened(state, read_session_file(f.path));
}
Result<std::string> run(AppState& state, const command::SaveFile& s) {
  return save_to_file(state, s);
}
Result<std::string> run(AppState& state, const command::SaveBody& b) {
  return save_body(state, b);
}

Result<std::string> status_answer(const Result<Status>& r) {
  if (!r) return r.error();
  return to_json(r.value());
}
std::string prices_json(const std::optional<PriceTable>& table) {
  // With no saved table the answer is JSON null.
  if (!table) return "null";
  std::string out;
  json::Writer w(out);
  write_json(w, *table);
  return out;
}
Result<std::string> prices_answer(const Result<std::optional<PriceTable>>& r) {
  if (!r) return r.error();
  return prices_json(r.value());
}

asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::Resend r) {
  // A named local, not a temporary inside the co_await expression: g++ 12
  // mishandles those.
  ResendEdits edits{std::move(r.method), std::move(r.path), std::move(r.headers)};
  // The answer gives the new exchange's id and the credentials fields resend() reports.
  auto sent = co_await resend(state, r.id, r.session, std::move(r.body), r.allow_new_target,
                              std::move(edits));
  if (!sent) co_return sent.error();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("id", sent->id);
  w.member("credentials", sent->credentials);
  w.member("credentials_note", sent->credentials_note);
  w.end_object();
  co_return out;
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::GetStatus) {
  co_return to_json(co_await get_status(*state));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SetPort p) {
  co_return status_answer(co_await set_port(state, p.port));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SetRoutes r) {
  co_return status_answer(co_await set_routes(state, std::move(r.routes)));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::ResetRoutes) {
  co_return status_answer(co_await reset_routes(state));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::GetPrices) {
  co_return prices_json(co_await get_prices(*state));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SetPrices p) {
  // A named local again, for the same reason as in reset_routes.
  std::optional<PriceTable> table = std::move(p.prices);
  co_return prices_answer(co_await set_prices(state, std::move(table)));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::ResetPrices) {
  // Resetting stores no table at all; thread costs then fall back to default_prices().
  std::optional<PriceTable> none;
  co_return prices_answer(co_await set_prices(state, std::move(none)));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::GetWindow) {
  auto window = co_await get_window(*state);
  co_return window ? boost::json::serialize(*window) : std::string("null");
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SetWindow w) {
  auto saved = co_await set_window(state, std::move(w.window));
  if (!saved) co_return saved.error();
  co_return boost::json::serialize(*saved);
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state,
                                         command::DismissConfigNotice) {
  co_return to_json(co_await dismiss_config_notice(*state));
}

// Takes AppState& and returns a plain Result, so run_async calls it directly and wraps the answer.
Result<std::string> run(AppState& state, const command::OtlpStatus&) {
  return export_status_json(state);
}
// The export settings commands are handed whole to the trace export functions, which take the
// state pointer over.
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::GetOtlp) {
  co_return co_await get_export_settings(std::move(state));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SetOtlp o) {
  co_return co_await set_export_settings(std::move(state), std::move(o.settings));
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::SendTestSpan) {
  co_return co_await send_test_span(std::move(state));
}

// ---- Threads ----------------------------------------------------------------

// Looks prices up once per model name: a thread's calls mostly share one.
class CostOf {
 public:
  explicit CostOf(const PriceTable& table) : table_(table) {}
  std::optional<Cost> operator()(const store::Summary& s) { return summary_cost(s, table_); }
  // What the call would have cost had `shared_tokens` of its prompt been read from the cache.
  std::optional<Cost> reused(const store::Summary& s, std::uint64_t shared_tokens) {
    return reused_cost(s, shared_tokens, table_);
  }

 private:
  const PriceTable& table_;
};

// Unpriced calls are skipped; the sum stays empty only when no call had a price, and is estimated
// once any part was. Example: 0.10 exact plus 0.05 estimated gives 0.15 estimated.
void add_cost(std::optional<Cost>& sum, const std::optional<Cost>& c) {
  if (!c) return;
  if (!sum) sum = Cost{};
  sum->usd += c->usd;
  sum->estimated = sum->estimated || c->estimated;
}

// An absent cost is written as null under its name.
void write_cost(json::Writer& w, std::string_view name, const std::optional<Cost>& c) {
  w.key(name);
  if (!c) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("usd", c->usd);
  w.member("estimated", c->estimated);
  w.end_object();
}

void write_thread_head(json::Writer& w, const store::ThreadInfo& t) {
  w.member("id", t.id);
  w.member("title", t.title);
  w.member("route", t.route);
  w.member("dialect", t.dialect);
  w.key("calls");
  w.begin_array();
  for (const auto id : t.calls)
    w.number(id);
  w.end_array();
  w.key("totals");
  w.begin_object();
  w.member("calls", t.totals.calls);
  w.member("input_tokens", t.totals.input_tokens);
  w.member("output_tokens", t.totals.output_tokens);
  w.member("cache_read_tokens", t.totals.cache_read_tokens);
  w.member("cache_write_tokens", t.totals.cache_write_tokens);
  w.member("wall_ms", t.totals.wall_ms);
  w.member("missed_cache", t.totals.missed_cache);
  w.end_object();
  w.member("partial", t.partial);
}

void write_analysis(json::Writer& w, const store::CallAnalysis& a) {
  w.begin_object();
  w.member("previous", a.previous);
  w.member("prompt_chars", a.prompt_chars);
  // Given both in characters and as the store's token estimate from them.
  w.member("prompt_tokens", store::estimated_tokens(a.prompt_chars));
  w.member("shared_chars", a.shared_chars);
  w.member("shared_tokens", a.shared_tokens);
  w.member("cacheable_tokens", a.cacheable_tokens);
  w.key("difference");
  if (a.difference) {
    w.begin_object();
    w.member("path", a.difference->path);
    w.member("offset", a.difference->offset);
    w.member("exact", a.difference->exact);
    w.member("before", a.difference->before);
    w.member("after", a.difference->after);
    w.end_object();
  } else {
    w.null();
  }
  w.member("gap_ms", a.gap_ms);
  w.member("missed_cache", a.missed_cache);
  w.key("breakdown");
  w.begin_object();
  w.member("system", a.breakdown.system);
  w.member("tools", a.breakdown.tools);
  w.member("earlier_turns", a.breakdown.earlier_turns);
  w.member("tool_results", a.breakdown.tool_results);
  w.member("newest_input", a.breakdown.newest_input);
  w.end_object();
  w.end_object();
}

// Where the threads come from: the live store's index with the ids it still
// holds, or the opened session's.
struct ThreadSource {
  const store::ThreadIndex* index = nullptr;
  // Which call ids count; for the live store, only those it still holds.
  std::function<bool(std::uint64_t)> held;
  std::shared_ptr<const OpenedSession> session;  // kept alive while in use
};

Result<ThreadSource> thread_source(AppState& state, bool session) {
  ThreadSource src;
  if (session) {
    src.session = state.opened();
    if (!src.session) return Error{"No session is open"};
    // An opened session without an index is answered as if none were open.
    src.index = src.session->threads.get();
    if (!src.index) return Error{"No session is open"};
    // Every call in an opened session counts.
    src.held = [](std::uint64_t) { return true; };
    return src;
  }
  src.index = &state.store->threads();
  // A snapshot of the ids held right now, shared so copies of the predicate stay cheap; an
  // exchange evicted after it still counts for this one answer.
  auto ids = std::make_shared<std::unordered_set<std::uint64_t>>();
  for (const auto& s : state.store->list())
    ids->insert(s.id);
  src.held = [ids](std::uint64_t id) { return ids->contains(id); };
  return src;
}

Result<std::string> list_threads(AppState& state, bool session, const PriceTable& prices) {
  auto src = thread_source(state, session);
  if (!src) return src.error();
  const auto threads = src->index->list(src->held);
  CostOf cost(prices);
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& t : threads) {
    w.begin_object();
    write_thread_head(w, t);
    std::optional<Cost> sum;
    // A thread's cost is the sum over its held calls; when get() finds nothing, the cost is null.
    if (auto got = src->index->get(t.id, src->held)) {
      for (const auto& c : got->second)
        add_cost(sum, cost(c.summary));
    }
    write_cost(w, "cost", sum);
    w.end_object();
  }
  w.end_array();
  return out;
}

Result<std::string> get_thread(AppState& state, std::uint64_t id, bool session,
                               const PriceTable& prices) {
  auto src = thread_source(state, session);
  if (!src) return src.error();
  const auto got = src->index->get(id, src->held);
  if (!got) return std::string("null");
  CostOf cost(prices);
  std::optional<Cost> as_run;
  std::optional<Cost> with_reuse;
  std::vector<std::pair<std::optional<Cost>, std::optional<Cost>>> costs;
  costs.reserve(got->second.size());
  for (const auto& c : got->second) {
    // Each call is priced twice, as it ran and as if its shared prefix had been read from the
    // cache; both sums grow in the same pass.
    costs.emplace_back(cost(c.summary), cost.reused(c.summary, c.analysis.shared_tokens));
    add_cost(as_run, costs.back().first);
    add_cost(with_reuse, costs.back().second);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("thread");
  w.begin_object();
  write_thread_head(w, got->first);
  w.end_object();
  // As it went, and had every call read the prefix it shared from the
  // cache: the difference is what the breaks cost.
  write_cost(w, "cost", as_run);
  write_cost(w, "cost_with_reuse", with_reuse);
  w.key("calls");
  w.begin_array();
  // costs[i] lines up with got->second[i], since both were filled in the same order above.
  for (std::size_t i = 0; i < got->second.size(); ++i) {
    const auto& c = got->second[i];
    w.begin_object();
    w.member("id", c.id);
    w.key("summary");
    store::write_json(w, c.summary);
    w.key("analysis");
    write_analysis(w, c.analysis);
    write_cost(w, "cost", costs[i].first);
    write_cost(w, "cost_with_reuse", costs[i].second);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::ListThreads l) {
  const auto table = co_await get_prices(*state);
  // With no saved table, the defaults price the threads.
  co_return list_threads(*state, l.session, table ? *table : default_prices());
}
asio::awaitable<Result<std::string>> run(std::shared_ptr<AppState> state, command::GetThread g) {
  const auto table = co_await get_prices(*state);
  co_return get_thread(*state, g.id, g.session, table ? *table : default_prices());
}

// Wraps a finished result in an awaitable so run_async can await plain and task commands alike.
asio::awaitable<Result<std::string>> answered(Result<std::string> reply) {
  co_return reply;
}

// Whether run() for this command type answers at once (plain work) rather
// than as a task.
template <class C>
constexpr bool kPlainWork = requires(AppState& s, const C& c) {
  { run(s, c) } -> std::same_as<Result<std::string>>;
};

}  // namespace

Result<std::string> run_sync(AppState& state, const Command& c) {
  return bounded(state, std::visit(
                            [&](const auto& command) -> Result<std::string> {
                              using C = std::decay_t<decltype(command)>;
                              // The plain run overload is called only for types marked
                              // synchronous; the others never reach it here.
                              if constexpr (C::kSynchronous) {
                                return run(state, command);
                              } else {
                                // Reached only when a caller passes a command runs_synchronously
                                // would have refused.
                                return Error{"not a synchronous command"};
                              }
                            },
                            c));
}

asio::awaitable<Result<std::string>> run_async(std::shared_ptr<AppState> state, Command c) {
  auto task = std::visit(
      [&](auto& command) -> asio::awaitable<Result<std::string>> {
        using C = std::decay_t<decltype(command)>;
        // Plain work runs right here inside visit, on the thread running this coroutine, and only
        // its finished result is wrapped; other types return a task that runs when awaited.
        if constexpr (kPlainWork<C>) {
          return answered(run(*state, command));
        } else {
          // Moved out of `c`: the task takes the command as its own parameter.
          return run(state, std::move(command));
        }
      },
      c);
  auto reply = co_await std::move(task);
  // Bounded like the synchronous path, so no reply larger than max_bridge_reply allows reaches the
  // bridge.
  co_return bounded(*state, std::move(reply));
}

}  // namespace vantora::app
