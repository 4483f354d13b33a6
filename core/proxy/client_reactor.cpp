// The reactor glue of the upstream client: curl's sockets and its one timer,
// driven from the io_context (curl's multi_socket interface).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "proxy/client_core.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using Core = UpstreamClient::Core;

int Core::on_socket(CURL*, curl_socket_t s, int what, void* self, void*) {
  static_cast<Core*>(self)->watch(s, what);
  return 0;
}
int Core::on_timer(CURLM*, long ms, void* self) {
  static_cast<Core*>(self)->set_timer(ms);
  return 0;
}
curl_socket_t Core::on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* addr) {
  return static_cast<Core*>(self)->open_socket(purpose, *addr);
}
int Core::on_close_socket(void* self, curl_socket_t s) {
  return static_cast<Core*>(self)->close_socket(s);
}

// curl's interest in a socket changed. A socket stays registered with the
// reactor until curl closes it (see `close_socket`), so a pooled connection
// costs no registration work on its next request.
void Core::watch(curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE && !connection_sockets.contains(s)) {
    // Not a connection (the resolver's wake-up pair): curl closes it itself.
    if (auto it = sockets.find(s); it != sockets.end()) {
      it->second->removed = true;
      it->second->sd.release();
      sockets.erase(it);
    }
    return;
  }
  auto& sock = sockets[s];
  if (!sock) sock = std::make_shared<Socket>(executor, s);
  sock->what = what == CURL_POLL_REMOVE ? 0 : what;
  arm(sock, 0);
  arm(sock, 1);
}

curl_socket_t Core::open_socket(curlsocktype purpose, const curl_sockaddr& addr) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const curl_socket_t s = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
  if (s != CURL_SOCKET_BAD) connection_sockets.insert(s);
  return s;
}

int Core::close_socket(curl_socket_t s) {
  connection_sockets.erase(s);
  if (auto it = sockets.find(s); it != sockets.end()) {
    it->second->removed = true;
    it->second->sd.release();
    sockets.erase(it);
  }
  return ::close(s);
}

// Waits until the socket is ready in direction `dir` (0 read, 1 write), if
// curl wants that direction and no wait is armed yet. The reactor only
// reports edges, and curl may leave bytes unread, so a socket that is ready
// already must not wait for a new edge. Starting a wait re-arms the
// descriptor's registration (EPOLL_CTL_MOD), which reports readiness that is
// there already, so a wait to read needs no check of its own: a reply is
// rarely there the moment curl has sent its request. A socket curl wants to
// write to usually can be written at once; it is checked first and handed to
// curl without a trip through the reactor.
void Core::arm(const std::shared_ptr<Socket>& sock, int dir) {
  const int want = dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
  if (sock->removed || sock->waiting[dir] || !(sock->what & want)) return;
  sock->waiting[dir] = true;
  auto ready = [weak = weak_from_this(), sock, dir](error_code ec) {
    sock->waiting[dir] = false;
    auto self = weak.lock();
    if (!self || sock->removed || ec) return;
    if (!(sock->what & (dir == 0 ? CURL_POLL_IN : CURL_POLL_OUT))) return;  // not wanted now
    self->action(sock->fd, dir == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    self->arm(sock, dir);
  };
  if (dir == 1) {
    pollfd p{sock->fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(executor, [ready] { ready(error_code{}); });
      return;
    }
  }
  sock->sd.async_wait(dir == 0 ? asio::posix::stream_descriptor::wait_read
                               : asio::posix::stream_descriptor::wait_write,
                      ready);
}

// curl's single timeout. Firing early is harmless (curl works out what is
// due and asks again), so an armed timer that fires no later than needed is
// kept: re-arming costs a system call.
void Core::set_timer(long ms) {
  if (ms < 0) return;  // nothing due; a pending expiry just wakes curl once
  if (ms == 0) {
    // Due at once (a new or resumed transfer): no need for the timer. curl
    // asks for this several times while it sets up one request; one pass
    // over its timeouts serves every ask made before it runs.
    if (timeout_posted) return;
    timeout_posted = true;
    asio::post(executor, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->timeout_posted = false;
        self->action(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (timer_armed && timer.expiry() <= deadline) return;
  timer_armed = true;
  timer.expires_at(deadline);
  timer.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;  // replaced by an earlier expiry
    if (auto self = weak.lock()) {
      self->timer_armed = false;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

void Core::action(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi.get(), s, events, &running);
  collect_done();
}

}  // namespace vantora::proxy
