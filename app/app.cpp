#include "app/app.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands.hpp"
#include "app/config_file.hpp"
#include "app/event_pump.hpp"
#include "app/shell.hpp"
#include "app/state.hpp"
#include "app/trace_export.hpp"
#include "log/log.hpp"
#include "store/store.hpp"

namespace vantora::app {

namespace asio = boost::asio;

namespace {

// Threads of the shell's runtime: the event pump and the asynchronous
// commands. The proxy forwards on workers of its own.
constexpr unsigned kWorkerThreads = 1;
// The nice value of the window's main thread once the proxy runs: forwarding
// outranks the window when CPUs are short (the live view may lag a little;
// the streams never do). WebKit's processes and threads, started from the
// main thread later, inherit it; the proxy's workers keep the normal one.
constexpr int kWindowNice = 10;

// The window draws every frame into buffers of a few megabytes (4 MiB for
// the initial size) that it allocates and frees again. With glibc's default
// thresholds each one is a fresh mapping, or heap given back to the system and
// taken again, so every frame faults all its pages in anew: that was half of
// the main thread's time under live traffic, and CPU the streams had to share.
// Served from the heap and kept there, the frames reuse pages already mapped.
// 16 MiB covers a 2560 x 1600 window's frame. Larger blocks (an answer's
// buffers can grow to tens of megabytes) are still mapped apart and go back
// once freed, and the store trims after a clear or a large eviction whatever
// these thresholds say.
constexpr int kMmapThreshold = 16 << 20;
constexpr int kTrimThreshold = 16 << 20;

void keep_frame_buffers_mapped() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

// Lowers the calling thread's scheduling priority (Linux: a nice value per
// thread). Failing to is harmless: the window then competes as before.
void lower_window_priority() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWindowNice);
}

asio::awaitable<void> answer_async(std::shared_ptr<AppState> state, Command command,
                                   shell::Reply reply) {
  reply(co_await run_async(std::move(state), std::move(command)));
}

// Completion of an asynchronous command: an exception is logged with the
// command's name and answered with a general error.
auto command_failed(std::string name, shell::Reply reply) {
  return [name = std::move(name), reply = std::move(reply)](std::exception_ptr e) {
    if (!e) return;
    log::dropped("app", e, "the command {} failed", name);
    reply(Error{"the command failed unexpectedly"});
  };
}

}  // namespace

void run() {
  keep_frame_buffers_mapped();
  proxy::raise_open_files_limit();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < kWorkerThreads; ++i)
    workers.emplace_back([&io] { io.run(); });

  std::shared_ptr<AppState> state;

  shell::Hooks hooks;
  hooks.setup = [&](Emit emit) {
    const auto config_path = shell::config_dir() / kConfigFileName;
    auto store = store::Store::create(store::kAppCapacity);
    auto loaded = read_config(config_path, std::chrono::system_clock::now());
    store->threads().configure(thread_settings(loaded.thread_header));
    state =
        std::make_shared<AppState>(io.get_executor(), store, std::move(loaded.config), config_path,
                                   std::move(loaded.unusable), std::move(loaded.prices));
    state->window = std::move(loaded.window);
    // Export starts before the proxy, so the first exchange has its span.
    state->otlp = std::move(loaded.otlp);
    (void)restart_export(*state);  // a failed start is logged and kept for the status
    // Subscribed before the first start, so no exchange event is missed.
    spawn_event_pump(io.get_executor(), *store, std::move(emit), state->followed);
    // The window serves no command before the first start has succeeded or
    // failed; a failure is kept in the state for the status.
    try {
      asio::co_spawn(io, restart(state), asio::use_future).get();
    } catch (...) {
      log::dropped("app", std::current_exception(), "the first start of the proxy failed");
    }
    lower_window_priority();
  };
  hooks.dispatch = [&](std::string name, boost::json::value args, shell::Reply reply) {
    auto command = parse_command(name, args);
    if (!command) return reply(command.error());
    if (runs_synchronously(*command)) return reply(run_sync(*state, *command));
    if (needs_file(*command)) {
      const bool save = !suggested_file_name(*command).empty();
      auto pending = std::make_shared<Command>(std::move(command).value());
      shell::choose_file(save, suggested_file_name(*pending),
                         [&io, &state, pending, name, reply](std::optional<std::string> path) {
                           if (!path) return reply(std::string("null"));
                           set_file(*pending, std::move(*path));
                           asio::co_spawn(io, answer_async(state, std::move(*pending), reply),
                                          command_failed(name, reply));
                         });
      return;
    }
    asio::co_spawn(io, answer_async(state, std::move(command).value(), reply),
                   command_failed(name, reply));
  };

  auto status = shell::run(std::move(hooks));
  // The window is gone; what the exporter holds still goes out, for a few
  // seconds at most, before the process ends.
  if (state) finish_window_export(*state);
  if (!status) {
    // The one line a failed start leaves, exactly as scripts that run the
    // app may read it: no log prefix.
    log::get("app").flush();
    std::fprintf(stderr, "error while running Vantora: %s\n", status.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  // Nothing is saved at exit; in-flight work ends with the process.
  std::fflush(stdout);
  std::_Exit(status.value());
}

}  // namespace vantora::app
