#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/reply.hpp"
#include "app/state.hpp"
#include "json/writer.hpp"
#include "proxy/config.hpp"
#include "result.hpp"

// The commands the page sends through the bridge. Each answers one JSON
// value (as text) or fails with one line of text for the page.
namespace vantora::app {

// The proxy status the page shows.
struct Status {
  bool running = false;                // a proxy handle is held
  std::optional<std::string> address;  // bound address as text; absent when not running
  std::optional<std::string> error;    // message of the last failed start; absent after success
  proxy::ProxyConfig config;           // the in-memory configuration
  // The configuration file start-up could not use; absent when there was
  // none, or once the user has dismissed the notice.
  std::optional<UnusableConfig> config_notice;

  bool operator==(const Status&) const = default;
};

// The one-line notice the window shows about an unusable configuration file.
std::string notice_text(const UnusableConfig& unusable);

// {"running":..,"address":..,"error":..,"config":{..},"config_notice":..}
// config_notice is null or {"file","set_aside_as","reason","moved","message"}.
void write_json(json::Writer& w, const Status& status);
std::string to_json(const Status& status);

// ---- The commands, callable directly ----------------------------------------

// Never fails. Holds proxy, error and config (in that order) together.
boost::asio::awaitable<Status> get_status(AppState& state);

// Saves the new port, then restarts the proxy and answers the status. A failed
// start is not a failure of the command: the status shows it. Fails only when
// the configuration cannot be saved (the new port stays in memory).
boost::asio::awaitable<Result<Status>> set_port(std::shared_ptr<AppState> state,
                                                std::uint16_t port);

// Checks every route, saves the table and swaps it into the running proxy
// without restarting it. A bad route changes nothing.
boost::asio::awaitable<Result<Status>> set_routes(std::shared_ptr<AppState> state,
                                                  std::vector<proxy::Route> routes);
boost::asio::awaitable<Result<Status>> reset_routes(std::shared_ptr<AppState> state);

// Hides the notice about an unusable configuration file for the rest of the
// run (the next save still sets the file aside). Never fails.
boost::asio::awaitable<Status> dismiss_config_notice(AppState& state);

// The price table: the saved one, or nothing while the page's defaults apply
// (JSON null). set_prices saves a table, reset_prices goes back to the
// defaults; both answer what get_prices then answers. A failed save keeps the
// change in memory and fails with the save's text, as set_routes does.
boost::asio::awaitable<std::optional<PriceTable>> get_prices(AppState& state);
boost::asio::awaitable<Result<std::optional<PriceTable>>> set_prices(
    std::shared_ptr<AppState> state, std::optional<PriceTable> prices);

// The window's layout the page saved, or nothing (JSON null). set_window
// {layout} saves a layout and answers it; a failed save keeps it in memory and fails
// with the save's text.
boost::asio::awaitable<std::optional<boost::json::object>> get_window(AppState& state);
boost::asio::awaitable<Result<boost::json::object>> set_window(std::shared_ptr<AppState> state,
                                                               boost::json::object window);

// The route checks of set_routes: the first bad route's message, in order.
Result<std::monostate> check_routes(const std::vector<proxy::Route>& routes);

// Synchronous commands: they use only the store.
std::string list_exchanges(const store::Store& store);  // [Summary, ...]
// The Exchange (with the page of frames asked for, within `budget`; see
// exchange_reply) or null.
Result<std::string> get_exchange(const store::Store& store, std::uint64_t id,
                                 const FramePage& page = {}, std::size_t budget = kMaxBridgeReply);
// Every exchange, or with `up_to_id` those whose id is at most that.
std::string clear_exchanges(store::Store& store,
                            std::optional<std::uint64_t> up_to_id = std::nullopt);  // null

// Exports and the opened session. `ids` absent: every exchange held.
using Ids = std::optional<std::vector<std::uint64_t>>;

// ---- Dispatch by name ---------------------------------------------------------

namespace command {
struct GetStatus {
  static constexpr bool kSynchronous = false;
};
struct SetPort {
  static constexpr bool kSynchronous = false;
  std::uint16_t port = 0;
};
struct SetRoutes {
  static constexpr bool kSynchronous = false;
  std::vector<proxy::Route> routes;
};
struct ResetRoutes {
  static constexpr bool kSynchronous = false;
};
struct DismissConfigNotice {
  static constexpr bool kSynchronous = false;
};
// `session`: of the opened session instead of the live capture.
struct ListExchanges {
  static constexpr bool kSynchronous = true;
  bool session = false;
};
// `follow`: the page shows this exchange in full from now on, so the event
// pump keeps every one of its events (live capture only). `page`: which
// frames the answer carries ({"frames_from", "frames_limit"}).
struct GetExchange {
  static constexpr bool kSynchronous = true;
  std::uint64_t id = 0;
  bool session = false;
  bool follow = false;
  FramePage page;
};
struct ClearExchanges {
  static constexpr bool kSynchronous = true;
  std::optional<std::uint64_t> up_to_id;  // none: every exchange
};
// The threads (conversations, agent runs) of the live capture or the opened
// session: [{"id","title","route","dialect","calls","totals","partial",
// "cost"}], oldest first.
struct ListThreads {
  static constexpr bool kSynchronous = false;
  bool session = false;
};
// One thread with its calls, each call's cache analysis and context
// breakdown, and what its cache breaks cost; null when there is none.
struct GetThread {
  static constexpr bool kSynchronous = false;
  std::uint64_t id = 0;
  bool session = false;
};
struct GetPrices {
  static constexpr bool kSynchronous = false;
};
struct SetPrices {
  static constexpr bool kSynchronous = false;
  PriceTable prices;
};
struct ResetPrices {
  static constexpr bool kSynchronous = false;
};
struct GetWindow {
  static constexpr bool kSynchronous = false;
};
struct SetWindow {
  static constexpr bool kSynchronous = false;
  boost::json::object window;
};
// A HAR 1.2 document (as a JSON string).
struct ExportHar {
  static constexpr bool kSynchronous = false;
  Ids ids;
  bool session = false;
};
// A session file's text (as a JSON string).
struct ExportSession {
  static constexpr bool kSynchronous = false;
  Ids ids;
  bool session = false;
};
// Opens a session's text next to the live capture: {"name","count"}.
struct OpenSession {
  static constexpr bool kSynchronous = false;
  std::string text;
  std::string name;
};
struct CloseSession {
  static constexpr bool kSynchronous = true;
};
// A curl command line (as a JSON string).
struct AsCurl {
  static constexpr bool kSynchronous = true;
  std::uint64_t id = 0;
  bool session = false;
};
// Sends a recorded request again through the proxy:
// {"id","credentials","credentials_note"}. `allow_new_target`: the held
// credentials go along even when the request now goes to another origin.
struct Resend {
  static constexpr bool kSynchronous = false;
  std::uint64_t id = 0;
  std::optional<std::string> body;
  bool session = false;
  bool allow_new_target = false;
  // Edited method, path and non-credential headers; absent: as recorded.
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<text::HeaderPairs> headers;
};
// Writes a HAR or session export to a file the user picks: {"path"}. The
// shell fills in `path` from its file dialog before the command runs.
struct SaveFile {
  static constexpr bool kSynchronous = false;
  bool har = false;
  Ids ids;
  bool session = false;
  std::string path;
};
// Opens a session file the user picks: {"name","count"}. The shell fills in
// `path` from its file dialog before the command runs.
struct OpenFile {
  static constexpr bool kSynchronous = false;
  std::string path;
};
// Writes the response body of exchange `id` to a file the user picks:
// {"path","bytes"}. The body never travels through the bridge. The shell
// fills in `path` from its file dialog before the command runs.
struct SaveBody {
  static constexpr bool kSynchronous = false;
  std::uint64_t id = 0;
  bool session = false;
  std::string path;
};
// Trace export: the status bar's counts ({"on","endpoint","exported",
// "dropped","failed","last_error"}), the Setup panel's settings (header
// values masked), their save ({"settings": {...}}, answering them as
// get_otlp does) and one test span ({"status","body","error"}).
struct OtlpStatus {
  static constexpr bool kSynchronous = true;
};
struct GetOtlp {
  static constexpr bool kSynchronous = false;
};
struct SetOtlp {
  static constexpr bool kSynchronous = false;
  boost::json::value settings;
};
struct SendTestSpan {
  static constexpr bool kSynchronous = false;
};
}  // namespace command

// One command call with its arguments checked and typed.
using Command =
    std::variant<command::GetStatus, command::SetPort, command::SetRoutes, command::ResetRoutes,
                 command::ListExchanges, command::GetExchange, command::ClearExchanges,
                 command::DismissConfigNotice, command::GetPrices, command::SetPrices,
                 command::ResetPrices, command::ExportHar, command::ExportSession,
                 command::OpenSession, command::CloseSession, command::AsCurl, command::Resend,
                 command::SaveFile, command::OpenFile, command::GetWindow, command::SetWindow,
                 command::ListThreads, command::GetThread, command::SaveBody, command::OtlpStatus,
                 command::GetOtlp, command::SetOtlp, command::SendTestSpan>;

// Matches the name exactly and takes the arguments by name from `args`. An
// unknown name, or a missing or mistyped argument, is an error naming the
// command (and the argument); nothing runs then.
Result<Command> parse_command(std::string_view name, const boost::json::value& args);

// list_exchanges, get_exchange, clear_exchanges, as_curl and close_session
// run on the caller's thread (the main thread); the others are tasks on the
// runtime.
bool runs_synchronously(const Command& command);

// Runs a synchronous command. Precondition: runs_synchronously(command).
// Like run_async, never answers more than state.max_bridge_reply bytes.
Result<std::string> run_sync(AppState& state, const Command& command);

// Whether the command needs a path from a file dialog first (SaveFile,
// OpenFile, SaveBody); the suggested file name for a save.
bool needs_file(const Command& command);
std::string suggested_file_name(const Command& command);
// Hands the chosen path to a command that needs one.
void set_file(Command& command, std::string path);

// Runs any command as a task and answers its JSON text.
boost::asio::awaitable<Result<std::string>> run_async(std::shared_ptr<AppState> state,
                                                      Command command);

}  // namespace vantora::app
