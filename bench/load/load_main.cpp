// The paced load: one process that is both the upstream and the callers.
//
//   vantora_load [options] NAME=URL...
//
// The upstream listens on 127.0.0.1:--listen and answers every request with
// a chunked server-sent-events stream: `n` events (query parameter), one
// every `ms` milliseconds, each stamped with the monotonic time of its write
// (`data: {"t":NANOSECONDS,"i":INDEX}`). The callers open --streams
// connections to each URL in turn, their starts spread evenly over one
// interval (so the streams run out of phase), and measure every event's delay
// from the upstream's write to their read, on the same clock. A URL is the
// upstream itself (direct) or a proxy in front of it.
//
// Per URL it prints one line, delays in microseconds:
//   NAME p50 p90 p99 max events slip_p99 cpu_ms
// where slip_p99 is how late the upstream wrote its events against their
// schedule (the generator's own lag) and cpu_ms its own CPU time in the
// round. With --rss-pid, one more line per URL:
//   NAME rss KB_BEFORE KB_OPEN KB_DELTA BYTES_PER_STREAM
// the VmRSS of that process before the streams opened and the last reading
// (once a second) before the first stream ended.
//
// It exits 1 with a one-line message when a stream was refused, cut short,
// or lost or reordered an event.
//
// Two threads (--threads 2, the default): the upstream's and the callers',
// each with its own epoll loop; or one loop for both (--threads 1).
// Non-blocking sockets; timeouts in nanoseconds (epoll_pwait2), so the
// schedule is not rounded to milliseconds.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Ns = std::uint64_t;

Ns now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1'000'000'000u + static_cast<Ns>(ts.tv_nsec);
}

Ns cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<Ns>(ts.tv_sec) * 1'000'000'000u + static_cast<Ns>(ts.tv_nsec);
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "vantora_load: %s\n", message.c_str());
  std::exit(1);
}

// The most bytes of a request head the upstream reads before refusing it.
constexpr std::size_t kMaxHead = 8 * 1024;
// The most bytes of one event the callers accept (the events are ~40 bytes).
constexpr std::size_t kMaxEvent = 4 * 1024;
// How long a round may run past its schedule before it is given up.
constexpr Ns kGrace = 30'000'000'000u;

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Url {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

std::optional<Url> parse_url(std::string_view s) {
  constexpr std::string_view scheme = "http://";
  if (!s.starts_with(scheme)) return std::nullopt;
  s.remove_prefix(scheme.size());
  const auto slash = s.find('/');
  const std::string_view authority = s.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Url u;
  u.host = std::string(authority.substr(0, colon));
  const auto port = authority.substr(colon + 1);
  if (std::from_chars(port.data(), port.data() + port.size(), u.port).ec != std::errc{})
    return std::nullopt;
  u.path = slash == std::string_view::npos ? "/" : std::string(s.substr(slash));
  return u;
}

std::optional<long> vm_rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// --- The loop ----------------------------------------------------------------

struct Handler {
  virtual ~Handler() = default;
  virtual void on_ready(std::uint32_t events) = 0;
};

class Loop {
 public:
  Loop() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
  }
  ~Loop() { ::close(ep_); }

  void add(int fd, std::uint32_t events, Handler* h) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0)
      fail(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  void modify(int fd, std::uint32_t events, Handler* h) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = h;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Something due at `at`: `fn(arg)` runs once its time has come.
  using Task = void (*)(void*, Ns);
  void at(Ns when, Task fn, void* arg) { timers_.push(Timer{when, seq_++, fn, arg}); }

  // Runs due timers, then waits for sockets until the next one is due.
  void turn() {
    // Only what was due when the turn began: sockets get their turn even
    // when the schedule runs behind.
    const Ns began = now_ns();
    while (!timers_.empty() && timers_.top().when <= began) {
      const Timer t = timers_.top();
      timers_.pop();
      t.fn(t.arg, t.when);
    }
    const Ns now = now_ns();
    timespec timeout{0, 100'000'000};  // at most 100 ms, to look at the clock
    if (!timers_.empty()) {
      const Ns due = timers_.top().when;
      const Ns wait = due <= now ? 0 : std::min<Ns>(due - now, 100'000'000);
      timeout = {0, static_cast<long>(wait)};
    }
    epoll_event events[256];
    const int n = ::epoll_pwait2(ep_, events, 256, &timeout, nullptr);
    for (int i = 0; i < n; ++i)
      static_cast<Handler*>(events[i].data.ptr)->on_ready(events[i].events);
  }

 private:
  struct Timer {
    Ns when;
    std::uint64_t seq;  // ties in order of scheduling
    Task fn;
    void* arg;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  int ep_;
  std::uint64_t seq_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

// --- The upstream --------------------------------------------------------------

class Upstream;

// One answered request: reads the head, then writes its events on schedule
// and closes once the last chunk is out.
class Answer final : public Handler {
 public:
  Answer(Loop& loop, int fd, Upstream& owner) : loop_(loop), fd_(fd), owner_(owner) {
    loop_.add(fd_, EPOLLIN, this);
  }
  ~Answer() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void on_ready(std::uint32_t events) override;

 private:
  static void due(void* self, Ns when) { static_cast<Answer*>(self)->write_event(when); }
  void start(std::string_view target);
  void write_event(Ns scheduled);
  void send(std::string_view bytes);
  void finish();
  void close_now();

  Loop& loop_;
  int fd_;
  Upstream& owner_;
  std::string head_;
  std::string pending_;  // written once the socket takes it
  bool streaming_ = false;
  bool closing_ = false;
  bool want_out_ = false;  // waiting for the socket to take pending_
  std::uint32_t events_ = 0, sent_ = 0;
  Ns interval_ = 0, first_ = 0;
};

class Upstream final : public Handler {
 public:
  Upstream(Loop& loop, std::uint16_t port) : loop_(loop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    ::listen(fd_, 65535);
    loop_.add(fd_, EPOLLIN, this);
  }
  ~Upstream() override { ::close(fd_); }

  void on_ready(std::uint32_t) override {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      set_nodelay(fd);
      answers_.push_back(std::make_unique<Answer>(loop_, fd, *this));
    }
  }

  // How late a write came against its schedule.
  void slipped(Ns late) {
    std::lock_guard lock(slip_mu_);
    slip_.push_back(late);
  }
  // The lateness of every write since the last call.
  std::vector<Ns> take_slip() {
    std::lock_guard lock(slip_mu_);
    return std::exchange(slip_, {});
  }

 private:
  Loop& loop_;
  int fd_ = -1;
  // Kept for the whole run (a few hundred bytes each): a timer may still
  // point at one that has closed.
  std::vector<std::unique_ptr<Answer>> answers_;
  std::mutex slip_mu_;
  std::vector<Ns> slip_;  // under slip_mu_
};

// A query parameter's value, or `fallback`.
double query_number(std::string_view target, std::string_view name, double fallback) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=')
      return std::strtod(std::string(pair.substr(name.size() + 1)).c_str(), nullptr);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return fallback;
}

void Answer::on_ready(std::uint32_t events) {
  if (fd_ < 0) return;
  if (events & EPOLLOUT) {
    send({});
    return;
  }
  char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) return;
    if (!closing_) finish();
    return;
  }
  if (streaming_) return;  // nothing more is expected from the caller
  head_.append(buf, static_cast<std::size_t>(n));
  const auto end = head_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) finish();
    return;
  }
  const auto sp1 = head_.find(' ');
  const auto sp2 = head_.find(' ', sp1 + 1);
  start(std::string_view(head_).substr(sp1 + 1, sp2 - sp1 - 1));
}

void Answer::start(std::string_view target) {
  streaming_ = true;
  events_ = static_cast<std::uint32_t>(query_number(target, "n", 200));
  interval_ = static_cast<Ns>(query_number(target, "ms", 5) * 1e6);
  const Ns offset = static_cast<Ns>(query_number(target, "offset", 0) * 1e6);
  send(
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
      "transfer-encoding: chunked\r\nconnection: close\r\n\r\n");
  first_ = now_ns() + offset;
  if (events_ == 0) {
    send("0\r\n\r\n");
    return finish();
  }
  loop_.at(first_, &Answer::due, this);
}

void Answer::write_event(Ns scheduled) {
  if (closing_) return;
  const Ns t = now_ns();
  owner_.slipped(t - scheduled);
  char body[96];
  const int len =
      std::snprintf(body, sizeof body, "data: {\"t\":%" PRIu64 ",\"i\":%u}\n\n", t, sent_);
  char chunk[128];
  const int clen = std::snprintf(chunk, sizeof chunk, "%x\r\n%s\r\n", len, body);
  send(std::string_view(chunk, static_cast<std::size_t>(clen)));
  if (++sent_ == events_) {
    send("0\r\n\r\n");
    return finish();
  }
  loop_.at(first_ + sent_ * interval_, &Answer::due, this);
}

void Answer::send(std::string_view bytes) {
  if (fd_ < 0) return;
  pending_.append(bytes);
  while (!pending_.empty()) {
    const ssize_t n = ::write(fd_, pending_.data(), pending_.size());
    if (n < 0) {
      if (errno == EAGAIN) {
        if (!want_out_) loop_.modify(fd_, EPOLLIN | EPOLLOUT, this);
        want_out_ = true;
        return;
      }
      pending_.clear();  // the caller is gone
      break;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  if (want_out_) loop_.modify(fd_, EPOLLIN, this);
  want_out_ = false;
  if (closing_) close_now();
}

void Answer::finish() {
  if (closing_) return;
  closing_ = true;
  if (pending_.empty()) close_now();
}

// The request was read whole, so closing sends the end of the stream (FIN),
// never a reset.
void Answer::close_now() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

// --- The callers ---------------------------------------------------------------

struct Tally {
  std::vector<Ns> delays;
  std::size_t finished = 0;  // streams that ended whole or failed
  std::size_t complete = 0;  // streams that received every event and the end
  std::string first_error;   // the first failure, for the message
  Ns first_end = 0;          // when the first stream ended (0: none yet)
};

// One caller: connects, sends its request, reads the chunked answer and
// takes the delay of every event as it arrives.
class Caller final : public Handler {
 public:
  Caller(Loop& loop, const Url& url, std::string request, std::uint32_t events, Tally& tally)
      : loop_(loop), request_(std::move(request)), expected_(events), tally_(tally) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail(std::string("socket: ") + std::strerror(errno));
    set_nodelay(fd_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(url.port);
    ::inet_pton(AF_INET, url.host.c_str(), &a.sin_addr);
    const int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno != EINPROGRESS) {
      end(std::string("connect: ") + std::strerror(errno));
      return;
    }
    loop_.add(fd_, EPOLLOUT, this);
  }
  ~Caller() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void on_ready(std::uint32_t events) override {
    if (ended_) return;
    if (!sent_) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return end(std::string("connect: ") + std::strerror(err));
      const ssize_t n = ::write(fd_, request_.data(), request_.size());
      if (n != static_cast<ssize_t>(request_.size())) return end("the request was not sent whole");
      sent_ = true;
      loop_.modify(fd_, EPOLLIN, this);
      return;
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    const Ns t = now_ns();
    if (n < 0) {
      if (errno == EAGAIN) return;
      return end(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) return end(state_ == State::done ? "" : "the answer was cut short");
    take(std::string_view(buf, static_cast<std::size_t>(n)), t);
  }

 private:
  enum class State { head, size, data, data_end, done };

  void end(const std::string& error) {
    if (ended_) return;
    ended_ = true;
    if (fd_ >= 0) {
      ::close(fd_);  // leaves the epoll set with it
      fd_ = -1;
    }
    ++tally_.finished;
    if (!tally_.first_end) tally_.first_end = now_ns();
    if (error.empty() && got_ == expected_) {
      ++tally_.complete;
    } else if (tally_.first_error.empty()) {
      tally_.first_error = error.empty() ? "received " + std::to_string(got_) + " of " +
                                               std::to_string(expected_) + " events"
                                         : error;
    }
  }

  // The chunked body, piece by piece.
  void take(std::string_view in, Ns t) {
    while (!in.empty() && !ended_) {
      switch (state_) {
        case State::head: {
          const std::size_t before = line_.size();
          line_.append(in);
          const auto end_of_head = line_.find("\r\n\r\n");
          if (end_of_head == std::string::npos) {
            if (line_.size() > kMaxHead) return end("the answer's head is too long");
            return;
          }
          if (!line_.starts_with("HTTP/1.1 200")) {
            return end("answered " + line_.substr(0, line_.find('\r')));
          }
          in.remove_prefix(end_of_head + 4 - before);
          line_.clear();
          state_ = State::size;
          break;
        }
        case State::size: {
          const auto nl = in.find('\n');
          line_.append(in.substr(0, nl));
          if (nl == std::string_view::npos) return;
          in.remove_prefix(nl + 1);
          std::size_t size = 0;
          const auto r = std::from_chars(line_.data(), line_.data() + line_.size(), size, 16);
          if (r.ec != std::errc{}) return end("a chunk size that is not hexadecimal");
          line_.clear();
          left_ = size;
          state_ = size == 0 ? State::done : State::data;
          if (size == 0) return end("");
          break;
        }
        case State::data: {
          const std::size_t n = std::min(left_, in.size());
          events(in.substr(0, n), t);
          in.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) {
            state_ = State::data_end;
            left_ = 2;
          }
          break;
        }
        case State::data_end: {
          const std::size_t n = std::min(left_, in.size());
          in.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) state_ = State::size;
          break;
        }
        case State::done:
          return;
      }
    }
  }

  // Events in the body: `data: {"t":T,"i":I}` ending with a blank line.
  void events(std::string_view body, Ns t) {
    event_.append(body);
    std::size_t from = 0;
    for (;;) {
      const auto end_of_event = event_.find("\n\n", from);
      if (end_of_event == std::string::npos) break;
      const std::string_view e(event_.data() + from, end_of_event - from);
      from = end_of_event + 2;
      const auto tp = e.find("\"t\":");
      const auto ip = e.find("\"i\":");
      Ns stamp = 0;
      std::uint32_t index = 0;
      if (tp == std::string_view::npos || ip == std::string_view::npos ||
          std::from_chars(e.data() + tp + 4, e.data() + e.size(), stamp).ec != std::errc{} ||
          std::from_chars(e.data() + ip + 4, e.data() + e.size(), index).ec != std::errc{}) {
        return end("an event without its stamp: " + std::string(e.substr(0, 80)));
      }
      if (index != got_) {
        return end("event " + std::to_string(index) + " came where " + std::to_string(got_) +
                   " was due");
      }
      ++got_;
      tally_.delays.push_back(t > stamp ? t - stamp : 0);
    }
    event_.erase(0, from);
    if (event_.size() > kMaxEvent) end("an event longer than " + std::to_string(kMaxEvent));
  }

  Loop& loop_;
  int fd_ = -1;
  std::string request_;
  std::uint32_t expected_;
  Tally& tally_;
  bool sent_ = false;
  bool ended_ = false;
  State state_ = State::head;
  std::string line_;
  std::string event_;
  std::size_t left_ = 0;
  std::uint32_t got_ = 0;
};

double pct_us(const std::vector<Ns>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
}

struct Options {
  std::uint16_t listen = 0;
  std::uint32_t streams = 100;
  std::uint32_t events = 250;
  double interval_ms = 20;
  std::uint32_t rounds = 1;
  std::uint32_t threads = 2;  // 1: upstream and callers share one loop
  int rss_pid = 0;
  std::vector<std::pair<std::string, Url>> targets;
};

// The delays of every event through `url`, `o.streams` streams at once.
struct Round {
  Tally tally;
  std::vector<Ns> slip;
  Ns cpu = 0;
  long rss_before = 0, rss_open = 0;
};

Round run_round(Loop& loop, Upstream& upstream, const Url& url, const Options& o) {
  Round round;
  Tally& tally = round.tally;
  tally.delays.reserve(static_cast<std::size_t>(o.streams) * o.events);
  upstream.take_slip();
  if (o.rss_pid) round.rss_before = vm_rss_kb(o.rss_pid).value_or(0);
  round.rss_open = round.rss_before;
  char query[128];
  std::snprintf(query, sizeof query, "?n=%u&ms=%g", o.events, o.interval_ms);
  const std::string request = "GET " + url.path + query + " HTTP/1.1\r\nhost: " + url.host + ":" +
                              std::to_string(url.port) +
                              "\r\naccept: text/event-stream\r\nconnection: close\r\n\r\n";

  // The streams start one after another across one interval.
  std::vector<std::unique_ptr<Caller>> callers;
  callers.reserve(o.streams);
  struct Start {
    Loop* loop;
    const Url* url;
    const std::string* request;
    std::uint32_t events;
    Tally* tally;
    std::vector<std::unique_ptr<Caller>>* callers;
  } start{&loop, &url, &request, o.events, &tally, &callers};
  const Ns t0 = now_ns();
  const Ns step = static_cast<Ns>(o.interval_ms * 1e6) / std::max<std::uint32_t>(o.streams, 1);
  const Loop::Task open = [](void* arg, Ns) {
    auto* s = static_cast<Start*>(arg);
    s->callers->push_back(
        std::make_unique<Caller>(*s->loop, *s->url, *s->request, s->events, *s->tally));
  };
  for (std::uint32_t i = 0; i < o.streams; ++i)
    loop.at(t0 + i * step, open, &start);

  const Ns deadline = t0 + static_cast<Ns>(o.interval_ms * 1e6) * (o.events + 1) + kGrace;
  const Ns cpu0 = cpu_ns();
  Ns next_rss = t0 + 1'000'000'000u;
  while (tally.finished < o.streams) {
    loop.turn();
    const Ns now = now_ns();
    if (o.rss_pid && !tally.first_end && now >= next_rss) {
      round.rss_open = vm_rss_kb(o.rss_pid).value_or(round.rss_open);
      next_rss += 1'000'000'000u;
    }
    if (now > deadline) {
      fail(std::to_string(tally.finished) + " of " + std::to_string(o.streams) +
           " streams ended in time");
    }
  }
  round.cpu = cpu_ns() - cpu0;
  round.slip = upstream.take_slip();
  return round;
}

Options parse(int argc, char** argv) {
  Options o;
  const std::string usage =
      "usage: vantora_load --listen PORT [--streams N] [--events N] [--interval-ms MS] "
      "[--rounds N] [--threads 1|2] [--rss-pid PID] NAME=http://127.0.0.1:PORT/PATH...";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value; " + usage);
      return argv[++i];
    };
    const auto number = [&]() -> long {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0) fail(std::string(a) + " takes a whole number, not " + v);
      return n;
    };
    if (a == "--listen") {
      o.listen = static_cast<std::uint16_t>(number());
    } else if (a == "--streams") {
      o.streams = static_cast<std::uint32_t>(number());
    } else if (a == "--events") {
      o.events = static_cast<std::uint32_t>(number());
    } else if (a == "--interval-ms") {
      o.interval_ms = std::strtod(value().c_str(), nullptr);
    } else if (a == "--rounds") {
      o.rounds = static_cast<std::uint32_t>(number());
    } else if (a == "--threads") {
      o.threads = static_cast<std::uint32_t>(number());
      if (o.threads < 1 || o.threads > 2) fail("--threads takes 1 or 2");
    } else if (a == "--rss-pid") {
      o.rss_pid = static_cast<int>(number());
    } else {
      const auto eq = a.find('=');
      const auto url = eq == std::string_view::npos ? std::nullopt : parse_url(a.substr(eq + 1));
      if (!url) fail("not NAME=http://HOST:PORT/PATH: " + std::string(a) + "; " + usage);
      o.targets.emplace_back(std::string(a.substr(0, eq)), *url);
    }
  }
  if (!o.listen || o.targets.empty() || !o.streams || !o.events || o.interval_ms <= 0) fail(usage);
  return o;
}

// Room for every stream's two sockets (caller and upstream) and some more.
void raise_open_files(std::uint32_t streams) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t want = 2 * static_cast<rlim_t>(streams) + 64;
  if (limit.rlim_cur >= want) return;
  if (limit.rlim_max < want) {
    fail(std::to_string(streams) + " streams need " + std::to_string(want) +
         " open files; the hard limit is " + std::to_string(limit.rlim_max));
  }
  limit.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raise_open_files(o.streams);
  Loop loop;
  // With two threads the upstream has a loop of its own, so that reading
  // never delays a write and the other way round.
  std::unique_ptr<Loop> upstream_loop;
  if (o.threads == 2) upstream_loop = std::make_unique<Loop>();
  Upstream upstream(upstream_loop ? *upstream_loop : loop, o.listen);
  std::atomic<bool> stop{false};
  std::thread upstream_thread;
  if (upstream_loop) {
    upstream_thread = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed))
        upstream_loop->turn();
    });
  }
  struct Result {
    std::vector<Ns> delays, slip;
    Ns cpu = 0;
    long rss_before = 0, rss_open = 0;
  };
  std::vector<Result> results(o.targets.size());
  for (std::uint32_t r = 0; r < o.rounds; ++r) {
    for (std::size_t t = 0; t < o.targets.size(); ++t) {
      Round round = run_round(loop, upstream, o.targets[t].second, o);
      const Tally& tally = round.tally;
      if (tally.complete != o.streams) {
        fail(o.targets[t].first + ": " + std::to_string(tally.complete) + " of " +
             std::to_string(o.streams) + " streams whole; first failure: " + tally.first_error);
      }
      auto& res = results[t];
      res.delays.insert(res.delays.end(), tally.delays.begin(), tally.delays.end());
      res.slip.insert(res.slip.end(), round.slip.begin(), round.slip.end());
      res.cpu += round.cpu;
      res.rss_before = round.rss_before;
      res.rss_open = round.rss_open;
    }
  }
  stop = true;
  if (upstream_thread.joinable()) upstream_thread.join();
  for (std::size_t t = 0; t < o.targets.size(); ++t) {
    auto& res = results[t];
    std::sort(res.delays.begin(), res.delays.end());
    std::sort(res.slip.begin(), res.slip.end());
    std::printf("%s %.1f %.1f %.1f %.1f %zu %.1f %.0f\n", o.targets[t].first.c_str(),
                pct_us(res.delays, 50), pct_us(res.delays, 90), pct_us(res.delays, 99),
                res.delays.empty() ? 0.0 : static_cast<double>(res.delays.back()) / 1000.0,
                res.delays.size(), pct_us(res.slip, 99), static_cast<double>(res.cpu) / 1e6);
    if (o.rss_pid) {
      const long delta = res.rss_open - res.rss_before;
      std::printf("%s rss %ld %ld %ld %.0f\n", o.targets[t].first.c_str(), res.rss_before,
                  res.rss_open, delta, static_cast<double>(delta) * 1024.0 / o.streams);
    }
  }
  return 0;
}
