#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/otlp/exporter.hpp"
#include "app/otlp/settings.hpp"
#include "app/state.hpp"
#include "result.hpp"

// The window's trace export: the exporter started from the configuration
// file's "otlp" member and the OTEL_* variables (as `serve` starts it), the
// Setup panel's "Trace export" section, the status bar's counts and the exit
// that gives the exporter its time.
namespace vantora::app {

// Starts the exporter the state's settings and the environment ask for in
// place of the one running (which sends what it still holds, on a thread of
// its own, for otlp::kFlushLimit at most), and hooks it to the store; export
// is off when nothing names an endpoint. A start that fails (a bad OTEL_*
// variable) leaves export off with its one-line reason kept for the status
// and returned. On the strand, or before any command runs.
Result<std::monostate> restart_export(AppState& state);

// The window's exit: every exchange still in flight is ended as cancelled,
// then what the exporter holds is sent, for `limit` at most; the counts go to
// the log. Returns at once when export is off.
void finish_window_export(AppState& state, std::chrono::milliseconds limit = otlp::kFlushLimit);

// {"on", "endpoint", "exported", "dropped", "failed", "last_error"}: the
// status bar's counts. "endpoint" and "last_error" are null when there are
// none; a failed start's reason is the last error.
std::string export_status_json(const AppState& state);

// The Setup panel's view of the "otlp" member: every member, header values
// masked (proxy::mask), never whole. On the strand.
boost::json::value masked_settings(const std::optional<otlp::Settings>& settings);

// The settings the page sent, checked as the configuration file's member is,
// with each header value that is the mask of the saved value of the same
// name taken back as the saved value. A value that carries the mask mark
// otherwise is refused: only its owner knows the rest.
Result<otlp::Settings> unmasked_settings(const boost::json::value& sent,
                                         const std::optional<otlp::Settings>& saved);

// Saves the settings as the file's "otlp" member and restarts the export
// with them; answers masked_settings. Nothing changes when they are bad or
// the save fails. A failed start is not a failure: the status names it.
boost::asio::awaitable<Result<std::string>> set_export_settings(std::shared_ptr<AppState> state,
                                                                boost::json::value sent);
boost::asio::awaitable<std::string> get_export_settings(std::shared_ptr<AppState> state);

// Sends one test span through the exporter in use, off the runtime's
// threads, and answers {"status", "body", "error"}. Fails when export is off.
boost::asio::awaitable<Result<std::string>> send_test_span(std::shared_ptr<AppState> state);

}  // namespace vantora::app
