#include "app/run_cmd.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/config_file.hpp"
#include "app/recording.hpp"
#include "app/replay.hpp"
#include "app/run_totals.hpp"
#include "app/serve.hpp"
#include "app/state.hpp"
#include "log/log.hpp"
#include "proxy/server.hpp"
#include "store/store.hpp"

extern char** environ;

namespace vantora::app {

namespace asio = boost::asio;

namespace {

// How often run looks for CMD's end besides being told by SIGCHLD.
constexpr std::chrono::milliseconds kPollEnd{100};

// The signals run waits for itself: CMD's end, and those it passes on.
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

sigset_t waited_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kForwarded)
    sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  return set;
}

bool is_final(store::State s) {
  return s != store::State::pending && s != store::State::streaming;
}

// Keeps the final summary of every exchange that ends while CMD runs.
asio::awaitable<void> collect(store::Subscription events, RunTotals& totals, std::mutex& mutex) {
  for (;;) {
    store::RecvResult r = co_await events.recv();
    if (std::holds_alternative<store::Closed>(r)) co_return;
    auto* event = std::get_if<store::EventPtr>(&r);
    if (event == nullptr) continue;  // lagged: the store's list fills the gap at the end
    const store::Summary* summary = nullptr;
    if (auto* u = std::get_if<store::ProxyEvent::Updated>(&(*event)->value)) summary = &*u->summary;
    if (auto* s = std::get_if<store::ProxyEvent::Started>(&(*event)->value)) summary = &*s->summary;
    if (summary == nullptr || !is_final(summary->state)) continue;
    std::lock_guard lock(mutex);
    totals.add(*summary);
  }
}

// A signal that another process sent (kill, sigqueue, tgkill), as opposed to
// one the kernel raised, such as a terminal's Ctrl-C for the whole group.
bool sent_by_a_process(const siginfo_t& info) {
  return info.si_code <= 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> run_environment(const std::string& url) {
  return {{"VANTORA_URL", url},
          {"OPENAI_BASE_URL", url + "/openai/v1"},
          {"ANTHROPIC_BASE_URL", url + "/anthropic"},
          {"OLLAMA_HOST", url + "/ollama"},
          {"GOOGLE_GEMINI_BASE_URL", url + "/gemini"}};
}

int run_command(const RunOptions& options) {
  // Blocked before any thread starts, so every thread inherits it and only
  // sigwaitinfo below takes these signals.
  const sigset_t waited = waited_signals();
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  proxy::raise_open_files_limit();
  auto loaded = read_config(options.config, std::chrono::system_clock::now());
  // An unusable file has been reported (logged) by read_config; the defaults serve.
  proxy::ProxyConfig config = std::move(loaded.config);
  const PriceTable prices = loaded.prices ? std::move(*loaded.prices) : default_prices();
  config.bind = "127.0.0.1";
  config.port = options.port.value_or(0);

  auto exporting = start_export(loaded.otlp, options.otlp, prices);
  if (!exporting) {
    std::fprintf(stderr, "vantora: %s\n", exporting.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  std::unique_ptr<otlp::Exporter> exporter = std::move(exporting.value());

  auto store = store::Store::create(store::kAppCapacity);
  store->threads().configure(thread_settings(loaded.thread_header));
  if (exporter && !options.record)
    store->set_finished_hook(exporter->hook(), /*keep_body_chunks=*/false);
  std::unique_ptr<Recording> recording;
  if (options.record) {
    auto begun = Recording::start(*options.record, store,
                                  exporter ? exporter->hook() : store::FinishedHook{});
    if (!begun) {
      std::fprintf(stderr, "vantora: %s\n", begun.error().message.c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    recording = std::move(begun.value());
  }
  RunTotals totals;
  std::mutex totals_mutex;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  asio::co_spawn(io, collect(store->subscribe(), totals, totals_mutex), [](std::exception_ptr e) {
    if (e) log::dropped("run", e, "collecting the exchanges ended");
  });

  std::optional<Result<proxy::ProxyHandle>> started;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        proxy::ServerOptions client;
        client.stand_in = options.stand_in;
        started.emplace(co_await proxy::start(config, store, std::move(client)));
      },
      asio::use_future)
      .get();
  if (!*started) {
    if (recording) recording->abandon();
    std::fprintf(stderr, "vantora: cannot listen on 127.0.0.1 port %u: %s\n",
                 static_cast<unsigned>(config.port), started->error().message.c_str());
    std::fflush(stderr);
    std::_Exit(2);
  }
  const std::string url = "http://" + address_text((*started)->addr());

  // CMD's environment: run's own, with the proxy's URLs in place.
  const auto extra = run_environment(url);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra)
      replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() &&
                              entry[name.size()] == '=');
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : extra)
    env_text.push_back(name + "=" + value);
  if (options.replay_misses) {
    // The SDKs refuse to start without a key; a replay needs none.
    for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"})
      if (std::getenv(name) == nullptr)
        env_text.push_back(std::string(name) + "=" + std::string(kReplayApiKey));
  }
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.command;
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  // CMD starts with no signal blocked and the default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = waited;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    if (recording) recording->abandon();
    std::fprintf(stderr, "vantora: cannot run %s: %s\n", args[0].c_str(), std::strerror(spawned));
    std::fflush(stderr);
    std::_Exit(2);
  }

  // CMD's end is checked after every signal and at least every kPollEnd, so
  // no lost or merged SIGCHLD can leave run waiting.
  int status = 0;
  for (;;) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    siginfo_t info{};
    const timespec poll_end{0, kPollEnd.count() * 1'000'000};
    if (sigtimedwait(&waited, &info, &poll_end) < 0) continue;  // timeout or EINTR
    if (info.si_signo == SIGCHLD) continue;
    if (sent_by_a_process(info) && info.si_pid != child) kill(child, info.si_signo);
  }
  int exit_status = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : 1;
  if (options.replay_misses) {
    const std::uint64_t misses = options.replay_misses();
    totals.set_replay_misses(misses);
    if (exit_status == 0 && misses > 0) exit_status = kReplayMissedStatus;
  }
  // The file is complete before the summary; what is still in flight is
  // written as cancelled.
  if (recording && !recording->complete(true) && exit_status == 0) exit_status = 2;
  if (exporter) {
    if (!recording) store->end_unfinished(std::string(kStoppedMessage));
    finish_export(*exporter);
  }

  // Exchanges that ended but whose events the collector had not read yet,
  // or lost to lag, are still in the store.
  {
    std::lock_guard lock(totals_mutex);
    for (const auto& s : store->list())
      if (is_final(s.state)) totals.add(s);
    const std::string table = totals.table(prices);
    std::fwrite(table.data(), 1, table.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The proxy and whatever is still in flight end with the process.
  std::_Exit(exit_status);
}

}  // namespace vantora::app
