#pragma once

// The real binary run in a child process with its output on pipes and no
// display, for the tests of the window-less command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

extern char** environ;

namespace vantora::test {

using namespace std::chrono_literals;

// Long enough for a slow sanitizer build on a busy machine; a wait that ends
// here fails the test with what it waited for.
constexpr auto kDeadline = 60s;

// A child process running the binary with its output on pipes.
class Child {
 public:
  // `extra_env`: "NAME=value" entries set on top of this process's own.
  explicit Child(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    args.insert(args.begin(), VANTORA_BINARY);
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // No display: the subcommands must not need one.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      env_text.emplace_back(v);
    }
    for (auto& e : extra_env)
      env_text.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VANTORA_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // The next line on standard output; fails the test at the deadline.
  std::string line() {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      if (const auto nl = out_text_.find('\n'); nl != std::string::npos) {
        std::string l = out_text_.substr(0, nl);
        out_text_.erase(0, nl + 1);
        return l;
      }
      if (!read_some(out_, out_text_, until)) {
        ADD_FAILURE() << "no further line on standard output; stderr: " << err_text_;
        return {};
      }
    }
  }

  // Waits for the exit and returns the status (128 + signal when killed).
  int wait() {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (read_some(err_, err_text_, until)) {
    }
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void signal(int sig) { kill(pid_, sig); }
  const std::string& err() const { return err_text_; }
  // Everything left on standard output once the process has ended.
  std::string rest() {
    while (read_some(out_, out_text_, std::chrono::steady_clock::now() + kDeadline)) {
    }
    return out_text_;
  }

 private:
  // Reads what is there; false at end of file or the deadline.
  static bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

class Cli : public ::testing::Test {
 protected:
  TempDir dir;
  std::string config() {
    const auto path = dir.path() / "config.json";
    std::ofstream(path) << R"({"bind": "127.0.0.1", "port": 0, "routes": []})";
    return path.string();
  }
};

}  // namespace vantora::test
