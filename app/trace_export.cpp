/*
 * Manages the trace exporter held in AppState: starting or replacing it, flushing it when the
 * window closes, reporting its counts as JSON, and reading and writing its settings with header
 * values masked for the page. The settings commands move onto the state's strand through on_strand
 * before they touch otlp, config or prices. The exporter itself is swapped under AppState's lock,
 * so readers on other threads keep the instance they took.
 */
#include "app/trace_export.hpp"

#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "app/recording.hpp"
#include "app/serve.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "proxy/mask.hpp"

namespace vantora::app {

namespace asio = boost::asio;
namespace bj = boost::json;

// Starts a new exporter from the current otlp settings and prices, using the defaults when none
// are set. It then installs the new exporter's finished hook in the store, or an empty hook when
// the start failed, so ended exchanges no longer reach the old exporter. A failed start still
// replaces the exporter with null and records the message before the error is returned. The old
// exporter is flushed on a detached thread that keeps it alive through its captured shared
// pointer.
Result<std::monostate> restart_export(AppState& state) {
  auto old = state.exporter();
  auto started =
      start_export(state.otlp, std::nullopt, state.prices ? *state.prices : default_prices());
  std::shared_ptr<otlp::Exporter> next;
  std::string error;
  if (started) {
    next = std::move(started.value());
  } else {
    error = started.error().message;
    log::get("otlp").warn("trace export is off: {}", error);
  }
  // Spans need the record only: no body chunk is kept for them.
  state.store->set_finished_hook(next ? next->hook() : store::FinishedHook{},
                                 /*keep_body_chunks=*/false);
  state.set_exporter(next, error);
  // The one replaced sends what it still holds without holding anyone up.
  if (old) std::thread([old] { old->flush(); }).detach();
  if (!started) return started.error();
  return std::monostate{};
}

// Does nothing while export is off. Exchanges still in progress are first ended with the stopped
// message, then the flush waits at most limit, and the final counts are logged.
void finish_window_export(AppState& state, std::chrono::milliseconds limit) {
  auto exporter = state.exporter();
  if (!exporter) return;
  state.store->end_unfinished(std::string(kStoppedMessage));
  exporter->flush(limit);
  log::get("otlp").info("{}", otlp::Exporter::counts_line(exporter->counts()));
}

std::string export_status_json(const AppState& state) {
  const auto exporter = state.exporter();
  const auto counts = exporter ? exporter->counts() : otlp::ExportCounts{};
  // The exporter's own last send error wins; the start error is shown only when there is none.
  std::string last_error = counts.last_error.empty() ? state.export_error() : counts.last_error;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("on", exporter != nullptr);
  w.key("endpoint");
  if (exporter) {
    w.string(exporter->config().traces_url);
  } else {
    w.null();
  }
  w.member("exported", counts.exported);
  w.member("dropped", counts.dropped);
  w.member("failed", counts.failed);
  w.key("last_error");
  if (last_error.empty()) {
    w.null();
  } else {
    w.string(last_error);
  }
  w.end_object();
  return out;
}

bj::value masked_settings(const std::optional<otlp::Settings>& settings) {
  bj::value v = otlp::settings_to_json(settings.value_or(otlp::Settings{}));
  // Replaces each header value with its masked form, so the page never receives a whole header
  // value.
  for (auto& [name, value] : v.at("headers").as_object())
    value = proxy::mask(value.as_string());
  return v;
}

// Reverses masked_settings for a value the page sends back. A header string that starts with the
// mask mark is taken as an unchanged echo and replaced by the saved value whose name matches
// case-insensitively and whose mask equals it. A masked value with no such match is refused. Other
// values pass to settings_from_json unchanged, and the work is done on a copy.
Result<otlp::Settings> unmasked_settings(const bj::value& sent,
                                         const std::optional<otlp::Settings>& saved) {
  if (!sent.is_object()) return Error{"invalid value for \"otlp\": must be an object"};
  bj::value copy = sent;
  if (auto* headers = copy.as_object().if_contains("headers"); headers && headers->is_object()) {
    for (auto& [name, value] : headers->as_object()) {
      if (!value.is_string() || !std::string_view(value.as_string()).starts_with(proxy::kMaskMark))
        continue;
      const otlp::Settings empty;
      const auto& old = saved ? saved->headers : empty.headers;
      bool kept = false;
      for (const auto& [old_name, old_value] : old) {
        if (text::iequals(old_name, name) && proxy::mask(old_value) == value.as_string()) {
          value = old_value;
          kept = true;
          break;
        }
      }
      if (!kept) {
        return Error{"invalid value for \"otlp\": \"headers\" holds a masked value for \"" +
                     std::string(name) + "\": type the whole value"};
      }
    }
  }
  return otlp::settings_from_json(copy);
}

namespace {

asio::awaitable<Result<std::string>> set_here(std::shared_ptr<AppState> state, bj::value sent) {
  auto settings = unmasked_settings(sent, state->otlp);
  if (!settings) co_return settings.error();
  // Saves to the file before changing state->otlp, so a failed save leaves the state as it was.
  auto saved = save_config_with_otlp(state->config_path, state->config, state->prices,
                                     state->config_notice ? &state->config_notice->file : nullptr,
                                     state->window, *settings);
  if (!saved) co_return saved.error();
  state->otlp = std::move(settings).value();
  (void)restart_export(*state);  // a failed start is the status's to show
  co_return bj::serialize(masked_settings(state->otlp));
}

asio::awaitable<std::string> get_here(std::shared_ptr<AppState> state) {
  co_return bj::serialize(masked_settings(state->otlp));
}

}  // namespace

asio::awaitable<Result<std::string>> set_export_settings(std::shared_ptr<AppState> state,
                                                         bj::value sent) {
  const AppState& on = *state;
  co_return co_await on_strand(on, set_here(std::move(state), std::move(sent)));
}

asio::awaitable<std::string> get_export_settings(std::shared_ptr<AppState> state) {
  const AppState& on = *state;
  co_return co_await on_strand(on, get_here(std::move(state)));
}

asio::awaitable<Result<std::string>> send_test_span(std::shared_ptr<AppState> state) {
  auto exporter = state->exporter();
  if (!exporter) {
    const std::string why = state->export_error();
    co_return Error{why.empty() ? "Trace export is off: save an endpoint first"
                                : "Trace export is off: " + why};
  }
  // The request may take the exporter's whole time-out: it runs on a thread
  // of its own, never on the runtime's.
  using Done =
      asio::experimental::concurrent_channel<void(boost::system::error_code, otlp::TestAnswer)>;
  // Capacity 1 lets the thread's try_send succeed without a waiting receiver. The thread holds its
  // own references to the channel and the exporter, so both stay alive until it has sent.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  std::thread([exporter, done] {
    done->try_send(boost::system::error_code{}, exporter->send_test());
  }).detach();
  auto [ec, answer] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  // An error code here means the receive failed; a failure of the test itself arrives in
  // answer.error.
  if (ec) co_return Error{"the test span was not sent"};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("status", static_cast<std::int64_t>(answer.status));
  w.member("body", answer.body);
  w.key("error");
  if (answer.error.empty()) {
    w.null();
  } else {
    w.string(answer.error);
  }
  w.end_object();
  co_return out;
}

}  // namespace vantora::app
