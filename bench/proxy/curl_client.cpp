// libcurl alone, with no server side at all: how many transfers a second one
// thread drives against an upstream, and how much CPU each costs. It sets
// the options the proxy's upstream client sets, resets and reuses its easy
// handles as the proxy does, and drives the multi handle through its socket
// interface from a plain level-triggered epoll loop (the cheapest way to run
// it). Whatever the proxy spends per request beyond this figure is its own.
//
//   vantora_bench_curl_client URL CONCURRENCY SECONDS
//
// Prints one line: "<transfers/s> <CPU microseconds per transfer> <failed>".

#include <sys/epoll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace {

struct Loop {
  int epoll = -1;
  CURLM* multi = nullptr;
  long timeout_ms = -1;  // curl's single timeout; -1 for none
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void* assigned) {
  auto* loop = static_cast<Loop*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(loop->epoll, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(loop->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (assigned) {
    epoll_ctl(loop->epoll, EPOLL_CTL_MOD, s, &ev);
  } else {
    epoll_ctl(loop->epoll, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(loop->multi, s, loop);
  }
  return 0;
}

int on_timer(CURLM*, long ms, void* user) {
  static_cast<Loop*>(user)->timeout_ms = ms;
  return 0;
}

size_t on_header(char*, size_t size, size_t n, void*) {
  return size * n;
}
size_t on_write(char*, size_t size, size_t n, void*) {
  return size * n;
}

void prepare(CURL* e, const std::string& url, curl_slist* headers) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL CONCURRENCY SECONDS\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int concurrency = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  if (concurrency <= 0 || seconds <= 0) {
    std::fprintf(stderr, "CONCURRENCY and SECONDS must be positive\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;

  Loop loop;
  loop.epoll = epoll_create1(EPOLL_CLOEXEC);
  loop.multi = curl_multi_init();
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
  curl_multi_setopt(loop.multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERFUNCTION, &on_timer);
  curl_multi_setopt(loop.multi, CURLMOPT_TIMERDATA, &loop);
  curl_multi_setopt(loop.multi, CURLMOPT_MAXCONNECTS, 256L);

  // The same extra lines the proxy sends: curl's Expect and form content
  // type suppressed.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type:");

  for (int i = 0; i < concurrency; ++i) {
    CURL* e = curl_easy_init();
    prepare(e, url, headers);
    curl_multi_add_handle(loop.multi, e);
  }

  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const double cpu_start = cpu_seconds();
  long done = 0;
  long failed = 0;
  int running = 0;
  std::vector<epoll_event> events(64);

  auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(loop.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      if (msg->data.result == CURLE_OK)
        ++done;
      else
        ++failed;
      curl_multi_remove_handle(loop.multi, e);
      curl_easy_reset(e);
      prepare(e, url, headers);
      curl_multi_add_handle(loop.multi, e);
    }
  };

  while (clock::now() < end) {
    if (loop.timeout_ms == 0) {
      loop.timeout_ms = -1;
      curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      collect();
      continue;
    }
    const int wait_ms = loop.timeout_ms < 0 ? 100 : static_cast<int>(loop.timeout_ms);
    const int n = epoll_wait(loop.epoll, events.data(), static_cast<int>(events.size()), wait_ms);
    if (n <= 0) {
      if (loop.timeout_ms > 0) {
        loop.timeout_ms = -1;
        curl_multi_socket_action(loop.multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
    } else {
      for (int i = 0; i < n; ++i) {
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(loop.multi, events[i].data.fd, flags, &running);
      }
    }
    collect();
  }

  const double wall = std::chrono::duration<double>(clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  std::printf("%.0f %.1f %ld\n", static_cast<double>(done) / wall,
              done ? cpu * 1e6 / static_cast<double>(done) : 0.0, failed);
  return done > 0 ? 0 : 1;
}
