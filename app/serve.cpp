#include "app/serve.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/config_file.hpp"
#include "app/otlp/exporter.hpp"
#include "app/otlp/settings.hpp"
#include "app/prices.hpp"
#include "app/recording.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app/summary_line.hpp"
#include "log/log.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"

namespace vantora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_final(store::State s) {
  return s != store::State::pending && s != store::State::streaming;
}

// One line per ended exchange on standard output, until the channel closes.
asio::awaitable<void> print_ended(store::Subscription events, PriceTable prices) {
  for (;;) {
    store::RecvResult r = co_await events.recv();
    if (std::holds_alternative<store::Closed>(r)) co_return;
    auto* event = std::get_if<store::EventPtr>(&r);
    if (event == nullptr) continue;  // lagged: those exchanges' lines are lost, nothing else
    const store::Summary* summary = nullptr;
    if (auto* u = std::get_if<store::ProxyEvent::Updated>(&(*event)->value)) summary = &*u->summary;
    if (auto* s = std::get_if<store::ProxyEvent::Started>(&(*event)->value)) summary = &*s->summary;
    if (summary == nullptr || !is_final(summary->state)) continue;
    const std::string line = summary_line(*summary, std::time(nullptr), prices);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// "http://127.0.0.1:8787": how a client on this machine reaches `addr`.
std::string client_url(asio::ip::tcp::endpoint addr) {
  if (addr.address().is_unspecified()) {
    addr.address(addr.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  return "http://" + address_text(addr);
}

struct Run {
  proxy::ProxyConfig config;
  ServeOptions options;
  std::shared_ptr<store::Store> store;
  PriceTable prices;  // the user's saved table, else the shipped one
  int status = 0;
  bool started = false;    // the proxy listened
  bool exporting = false;  // spans are sent: the records are needed
};

asio::awaitable<void> serve_task(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  // Taken from here on, before anyone can learn the address: a signal sent
  // as soon as the first line is read, or an exchange served, is not lost
  // to its default action.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  // Subscribed before the start, so no exchange is missed.
  store::Subscription events = run.store->subscribe();
  proxy::ServerOptions client;
  client.stand_in = run.options.stand_in;
  // Arguments are named locals: g++ 12 mishandles temporaries inside a
  // co_await expression.
  proxy::ProxyConfig config = run.config;
  // With no line per exchange and no recording, nothing reads the records:
  // the proxy then forwards (or replays) without recording or decoding.
  std::shared_ptr<store::Store> store;
  if (!run.options.quiet || run.options.record || run.exporting) store = run.store;
  auto starting = proxy::start(std::move(config), std::move(store), std::move(client));
  auto started = co_await std::move(starting);
  if (!started) {
    std::fprintf(stderr, "vantora: cannot listen on %s port %u: %s\n", run.config.bind.c_str(),
                 static_cast<unsigned>(run.config.port), started.error().message.c_str());
    run.status = 2;
    co_return;
  }
  run.started = true;
  auto handle = std::make_shared<proxy::ProxyHandle>(std::move(*started));
  const std::string url = client_url(handle->addr());
  std::printf("listening on http://%s\n", address_text(handle->addr()).c_str());
  std::printf("  OPENAI_BASE_URL=%s/openai/v1\n", url.c_str());
  std::printf("  ANTHROPIC_BASE_URL=%s/anthropic\n", url.c_str());
  std::printf("  GOOGLE_GEMINI_BASE_URL=%s/gemini\n", url.c_str());
  std::printf("  OLLAMA_HOST=%s/ollama\n", url.c_str());
  std::fflush(stdout);

  if (!run.options.quiet) {
    asio::co_spawn(ex, print_ended(std::move(events), run.prices), [](std::exception_ptr e) {
      if (e) log::dropped("serve", e, "the exchange lines stopped");
    });
  }

  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));

  // Stop accepting and let the exchanges in flight finish, for at most the
  // grace period; a second signal ends the wait at once.
  auto drained = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(
      ex,
      [handle, drained]() -> asio::awaitable<void> {
        co_await handle->stop();
        drained->cancel();
      },
      asio::detached);
  asio::steady_timer grace(ex, std::chrono::duration_cast<asio::steady_timer::duration>(
                                   std::chrono::duration<double>(run.options.grace_seconds)));
  co_await (grace.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            drained->async_wait(asio::as_tuple(asio::use_awaitable)) ||
            signals.async_wait(asio::as_tuple(asio::use_awaitable)));
  run.status = 0;
}

}  // namespace

Result<std::unique_ptr<otlp::Exporter>> start_export(const std::optional<otlp::Settings>& file,
                                                     const std::optional<std::string>& flag,
                                                     const PriceTable& prices) {
  std::string version = generator();
  if (version.starts_with("vantora ")) version.erase(0, 8);
  return otlp::start_exporter(
      file, flag, otlp::process_env,
      [prices](const store::Summary& s) -> std::optional<double> {
        if (auto cost = summary_cost(s, prices)) return cost->usd;
        return std::nullopt;
      },
      std::move(version));
}

void finish_export(otlp::Exporter& exporter) {
  exporter.flush();
  const std::string line = "vantora: " + otlp::Exporter::counts_line(exporter.counts()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool is_loopback_bind(const std::string& bind) {
  if (bind == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(bind, ec);
  return !ec && address.is_loopback();
}

int serve(const ServeOptions& options) {
  proxy::raise_open_files_limit();
  auto loaded = read_config(options.config, std::chrono::system_clock::now());
  // An unusable file has been reported (logged) by read_config; the defaults serve.
  Run run;
  run.config = std::move(loaded.config);
  run.options = options;
  run.prices = loaded.prices ? std::move(*loaded.prices) : default_prices();
  if (options.port) run.config.port = *options.port;
  if (options.bind) run.config.bind = *options.bind;
  if (!options.allow_remote && !is_loopback_bind(run.config.bind)) {
    std::fprintf(stderr,
                 "vantora: %s is not a loopback address; other machines could use the proxy as an "
                 "open relay through x-upstream-base (add --allow-remote to serve them anyway)\n",
                 run.config.bind.c_str());
    return 2;
  }
  // Signals are taken by the loop below, never by their default action.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto exporting = start_export(loaded.otlp, options.otlp, run.prices);
  if (!exporting) {
    std::fprintf(stderr, "vantora: %s\n", exporting.error().message.c_str());
    return 2;
  }
  std::unique_ptr<otlp::Exporter> exporter = std::move(exporting.value());
  run.exporting = exporter != nullptr;

  run.store = store::Store::create(store::kAppCapacity);
  run.store->threads().configure(thread_settings(loaded.thread_header));
  // Recording and export from before the first request is accepted.
  std::unique_ptr<Recording> recording;
  if (exporter && !options.record)
    run.store->set_finished_hook(exporter->hook(), /*keep_body_chunks=*/false);
  if (options.record) {
    auto started = Recording::start(*options.record, run.store,
                                    exporter ? exporter->hook() : store::FinishedHook{});
    if (!started) {
      std::fprintf(stderr, "vantora: %s\n", started.error().message.c_str());
      return 2;
    }
    recording = std::move(started.value());
  }
  asio::io_context io;
  // The loop ends with the serving task; the exchange lines task is
  // abandoned with it.
  asio::co_spawn(io, serve_task(run), [&run, &io](std::exception_ptr e) {
    if (e) {
      log::dropped("serve", e, "serving ended");
      run.status = 1;
    }
    io.stop();
  });
  io.run();
  if (recording) {
    // The loop's signal handling has ended with it: a further signal must
    // not kill the process while the file is completed.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    if (run.started) {
      // What is still in flight is written as cancelled.
      if (!recording->complete(true)) run.status = 2;
    } else {
      recording->abandon();
    }
  }
  if (exporter) {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    // What is still in flight is sent as cancelled (a recording has already
    // ended it), then what is queued goes out, for a few seconds at most.
    if (!recording && run.started) run.store->end_unfinished(std::string(kStoppedMessage));
    finish_export(*exporter);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Whatever is still in flight ends with the process.
  std::_Exit(run.status);
}

}  // namespace vantora::app
