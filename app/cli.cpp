/*
 * Builds the command line with CLI11: serve, run, replay and report, each binding its options to
 * locals declared beside it, plus --version. Once parsing succeeds, the one subcommand given fills
 * its options struct. The config path falls back to the window's file, and an optional value is
 * set only when its flag appeared. The struct then goes to that subcommand's runner, whose result
 * is the exit status. With no subcommand the window callback runs. Parse errors and a replay file
 * that cannot be loaded end with status 2.
 */
#include "app/cli.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>

#include "app/config_file.hpp"
#include "app/replay.hpp"
#include "app/report.hpp"
#include "app/run_cmd.hpp"
#include "app/serve.hpp"
#include "app/shell.hpp"

#ifndef VANTORA_VERSION
#error "VANTORA_VERSION must be defined by the build"
#endif

namespace vantora::app::cli {

namespace {

// The configuration file the window uses: config.json in the per-user
// configuration directory ($XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path default_config_path() {
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when absolute; a relative or empty value falls back to HOME, and
  // with no HOME either, to the current directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  // Example: HOME=/home/u with no XDG_CONFIG_HOME gives /home/u/.config, then the app id
  // directory, then the configuration file name.
  return base / shell::kAppId / kConfigFileName;
}

// --config PATH, the same on every subcommand.
void add_config_option(CLI::App& command, std::string& path) {
  // CLI::ExistingFile refuses a path that does not exist or is a directory during parsing, so the
  // command ends with status 2 before any file is read.
  command.add_option("--config", path, "configuration file to use instead of the window's")
      ->check(CLI::ExistingFile);
}

// The flags that tune a replay, shared by `replay` and `run --replay`.
struct ReplayFlags {
  double speed = 1.0;
  std::string miss = "strict";
  std::vector<std::string> ignore;
};

void add_replay_flags(CLI::App& command, ReplayFlags& flags) {
  command
      .add_option("--speed", flags.speed,
                  "divide the recorded timing by this (default 1; 0: send at once)")
      ->check(CLI::Validator(
          [](std::string& text) {
            char* end = nullptr;
            // The whole text must be a number: "1.5x" leaves `end` short of the end, "nan" and
            // "inf" fail isfinite, and "-1" fails v >= 0. Example: 2 halves every recorded gap.
            const double v = std::strtod(text.c_str(), &end);
            const bool ok =
                !text.empty() && end == text.c_str() + text.size() && v >= 0 && std::isfinite(v);
            return ok ? std::string() : "'" + text + "' is not a number of 0 or more";
          },
          "NUMBER >= 0"));
  command
      .add_option("--miss", flags.miss,
                  "a request nothing matches: strict (404, the default) or forward (upstream)")
      ->check(CLI::IsMember({"strict", "forward"}));
  command.add_option("--ignore", flags.ignore,
                     "leave this JSON body member out of the comparison, as $.metadata.user_id "
                     "(repeatable)");
}

// The session file served with these flags; the error is one line.
Result<std::shared_ptr<Replay>> load_replay(const std::string& file, const ReplayFlags& flags) {
  ReplayOptions options;
  options.speed = flags.speed;
  // Anything but "forward" is strict; IsMember has already limited the text to those two words.
  options.miss = flags.miss == "forward" ? MissMode::forward : MissMode::strict;
  for (const auto& text : flags.ignore) {
    // Each --ignore text is parsed in the order given; the first that fails ends the load with its
    // message after "--ignore: ".
    auto path = json::JsonPath::parse(text);
    if (!path) return Error{"--ignore: " + path.error().message};
    options.ignore.push_back(std::move(*path));
  }
  return Replay::load(file, std::move(options));
}

}  // namespace

int main(int argc, char** argv, const std::function<void()>& window) {
  CLI::App app{
      "Vantora: a recording, decoding proxy for LLM provider APIs. Without a command it "
      "opens the window.",
      "vantora"};
  app.set_version_flag("--version", VANTORA_VERSION);
  // At most one subcommand; none at all means the window opens.
  app.require_subcommand(0, 1);

  // Values land in these locals during parsing and reach the options struct only below, after
  // parsing has succeeded.
  ServeOptions serve_options;
  std::string serve_config;
  // Parsed into a local and copied only when given, so an absent --port leaves the struct's own
  // default, while an explicit 0 asks for any free port.
  std::uint16_t serve_port = 0;
  std::string serve_bind;
  CLI::App* serve_cmd = app.add_subcommand("serve", "run the proxy without a window");
  serve_cmd
      ->add_option("--port", serve_port,
                   "port to listen on instead of the saved one (0: any free port)")
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--bind", serve_bind, "address to listen on instead of the saved one");
  serve_cmd->add_flag("--allow-remote", serve_options.allow_remote,
                      "allow a --bind address that is not loopback");
  serve_cmd->add_flag("--quiet", serve_options.quiet, "no line per ended exchange");
  serve_cmd
      ->add_option("--grace", serve_options.grace_seconds,
                   "seconds exchanges in flight may finish after SIGINT or SIGTERM")
      ->check(CLI::Range(0.0, 86400.0));
  add_config_option(*serve_cmd, serve_config);
  std::string serve_record;
  serve_cmd->add_option("--record", serve_record,
                        "append every ended exchange to this session file");
  std::string serve_otlp;
  serve_cmd->add_option("--otlp", serve_otlp,
                        "send a span per LLM call to this OTLP/HTTP endpoint (base URL)");

  RunOptions run_options;
  std::string run_config;
  std::uint16_t run_port = 0;
  CLI::App* run_cmd = app.add_subcommand(
      "run", "run a program with the proxy in front of it: vantora run -- CMD [ARGS...]");
  run_cmd->add_option("--port", run_port, "port to listen on (default: any free port)")
      ->check(CLI::Range(0, 65535));
  add_config_option(*run_cmd, run_config);
  std::string run_replay;
  ReplayFlags run_replay_flags;
  run_cmd->add_option("--replay", run_replay, "answer from this session file instead of upstream")
      ->check(CLI::ExistingFile);
  add_replay_flags(*run_cmd, run_replay_flags);
  std::string run_record;
  run_cmd->add_option("--record", run_record, "append every ended exchange to this session file");
  std::string run_otlp;
  run_cmd->add_option("--otlp", run_otlp,
                      "send a span per LLM call to this OTLP/HTTP endpoint (base URL)");
  // expected(-1) takes every remaining argument, so after "--" the program's own options reach it
  // untouched.
  run_cmd->add_option("command", run_options.command, "the program to run, and its arguments")
      ->required()
      ->expected(-1);

  ServeOptions replay_options;
  std::string replay_config;
  std::string replay_file;
  std::uint16_t replay_port = 0;
  std::string replay_bind;
  ReplayFlags replay_flags;
  CLI::App* replay_cmd =
      app.add_subcommand("replay", "serve a session file as a mock provider, in recorded order");
  replay_cmd->add_option("file", replay_file, "a session file")
      ->required()
      ->check(CLI::ExistingFile);
  replay_cmd
      ->add_option("--port", replay_port,
                   "port to listen on instead of the saved one (0: any free port)")
      ->check(CLI::Range(0, 65535));
  replay_cmd->add_option("--bind", replay_bind, "address to listen on instead of the saved one");
  replay_cmd->add_flag("--allow-remote", replay_options.allow_remote,
                       "allow a --bind address that is not loopback");
  add_replay_flags(*replay_cmd, replay_flags);
  replay_cmd->add_flag("--quiet", replay_options.quiet, "no line per ended exchange");
  add_config_option(*replay_cmd, replay_config);

  ReportOptions report_options;
  std::string report_config;
  CLI::App* report_cmd =
      app.add_subcommand("report", "what a session file holds: a row per exchange and totals");
  report_cmd->add_option("file", report_options.file, "a session file")
      ->required()
      ->check(CLI::ExistingFile);
  report_cmd->add_flag("--json", report_options.json, "one JSON document instead of the table");
  add_config_option(*report_cmd, report_config);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Any other parse error is one line on standard error and status 2, as the header promises.
    std::fprintf(stderr, "vantora: %s\n", e.what());
    return 2;
  }

  if (*serve_cmd) {
    serve_options.config =
        serve_config.empty() ? default_config_path() : std::filesystem::path(serve_config);
    // count() tells an absent flag from one given with the default value, so only flags actually
    // written override the saved settings.
    if (serve_cmd->count("--port") > 0) serve_options.port = serve_port;
    if (serve_cmd->count("--bind") > 0) serve_options.bind = serve_bind;
    if (serve_cmd->count("--record") > 0) serve_options.record = serve_record;
    if (serve_cmd->count("--otlp") > 0) serve_options.otlp = serve_otlp;
    return serve(serve_options);
  }
  if (*run_cmd) {
    run_options.config =
        run_config.empty() ? default_config_path() : std::filesystem::path(run_config);
    if (run_cmd->count("--port") > 0) run_options.port = run_port;
    // An empty --replay value means upstream answers as usual.
    if (!run_replay.empty()) {
      auto replay = load_replay(run_replay, run_replay_flags);
      if (!replay) {
        std::fprintf(stderr, "vantora: %s\n", replay.error().message.c_str());
        return 2;
      }
      // The miss counter captures its own copy of the shared pointer, so the Replay lives as long
      // as either holder.
      run_options.stand_in = *replay;
      run_options.replay_misses = [r = *replay] { return r->misses(); };
    }
    if (run_cmd->count("--record") > 0) run_options.record = run_record;
    if (run_cmd->count("--otlp") > 0) run_options.otlp = run_otlp;
    return run_command(run_options);
  }
  if (*replay_cmd) {
    // The session file is loaded before anything else is set up, so a bad file or --ignore path
    // ends with status 2 before a port is opened.
    auto replay = load_replay(replay_file, replay_flags);
    if (!replay) {
      std::fprintf(stderr, "vantora: %s\n", replay.error().message.c_str());
      return 2;
    }
    replay_options.config =
        replay_config.empty() ? default_config_path() : std::filesystem::path(replay_config);
    if (replay_cmd->count("--port") > 0) replay_options.port = replay_port;
    if (replay_cmd->count("--bind") > 0) replay_options.bind = replay_bind;
    // The replay stands in for upstream on the ordinary serve path; --record and --otlp are not
    // offered here, so those fields keep their defaults.
    replay_options.stand_in = *replay;
    return serve(replay_options);
  }
  if (*report_cmd) {
    report_options.config =
        report_config.empty() ? default_config_path() : std::filesystem::path(report_config);
    return report(report_options);
  }
  // The window callback does not return; the 0 below only satisfies the signature.
  window();
  return 0;
}

}  // namespace vantora::app::cli
