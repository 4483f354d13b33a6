#pragma once

// Internals of the upstream client, shared by its source files:
//   client.cpp           the public face: create, send, the body stream
//   client_reactor.cpp   curl's sockets and timer driven from the io_context
//   client_transfer.cpp  one transfer: head and body callbacks, backpressure, end
//   client_pool.cpp      reuse of easy handles
//   client_options.cpp   the options of one upstream request
//   client_plain.cpp     cleartext HTTP/1.1 upstreams, without curl

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxy/client.hpp"
#include "proxy/client_plain.hpp"

namespace vantora::proxy::curl {

// RAII owners of libcurl's handles.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The most body bytes curl reads from the upstream at a time, and so the
// largest chunk it hands over: a stream that arrives faster than the caller
// takes it is read in few large pieces.
inline constexpr long kReadBuffer = 64 * 1024;
// Body chunks (each at most kReadBuffer bytes) waiting for the
// caller's connection. When the queue is full the transfer is paused, so a
// slow caller never grows a buffer.
inline constexpr std::size_t kQueuedChunks = 8;
// Idle upstream connections kept open for reuse (curl's default follows the
// number of transfers in flight, which closes connections between bursts).
inline constexpr long kIdleConnections = 256;
// Reset easy handles kept for reuse.
inline constexpr std::size_t kSpareHandles = 64;

// What the transfer hands to the request task: the head once, then chunks,
// then one `done`.
struct Message {
  enum class Kind { head, chunk, done };
  Kind kind = Kind::done;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string data;     // chunk bytes; for `done`, the error text when failed
  bool failed = false;  // `done` only
};

// The hand-over from the transfer to the request task. Both run on the
// client's worker, so the queue takes no lock; a waiting task is resumed
// by a handler posted to that same loop, never from inside a curl callback.
using Channel = boost::asio::experimental::channel<void(boost::system::error_code, Message)>;

// Easy handles ready for reuse: creating one costs more than reusing it.
// Every handle the pool hands out carries the options all upstream requests
// share (set_handle_options), so a request sets only its own.
class HandlePool {
 public:
  // `reactor` is the client's core.
  explicit HandlePool(void* reactor) : reactor_(reactor) {}

  // A spare handle, or a new one; null when curl cannot make one.
  EasyPtr take();
  // Keeps the handle, up to kSpareHandles. A handle whose transfer ended
  // cleanly keeps its options and forgets only the transfer's pointers; any
  // other is reset and set up anew, since a transfer cut short can leave a
  // pause or a ban on reusing its connection behind.
  void give_back(EasyPtr easy, bool clean);

 private:
  void* reactor_;
  std::vector<EasyPtr> spare_;
};

// One upstream request. Lives on the client's worker, like everything of the
// client (curl callbacks run there too).
struct Transfer {
  explicit Transfer(const boost::asio::any_io_executor& ex) : channel(ex, kQueuedChunks) {}

  EasyPtr easy;  // null once detached from the multi handle
  SlistPtr header_list;
  std::string body;  // request body; curl reads it from here
  char error_buffer[CURL_ERROR_SIZE] = {};
  Channel channel;
  // Set when the request task must call back after taking an item: the
  // transfer is paused, or the final message is waiting for room.
  bool needs_kick = false;

  std::uint16_t status = 0;  // of the header block being read
  HeaderMap headers;
  bool head_sent = false;
  bool paused = false;
  std::optional<Message> pending_final;

  // Trampolines for curl's head and body callbacks.
  static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* self);
  static std::size_t on_write(char* p, std::size_t size, std::size_t n, void* self);
  std::size_t header_line(std::string_view raw);
  std::size_t body_bytes(const char* p, std::size_t len);

  void send_head();
  std::string error_text(CURLcode rc) const;
};

// The options every upstream request shares: set once on each handle.
void set_handle_options(CURL* easy, void* reactor);
// The options of one request: method, URL, headers, body, and where curl
// delivers what it reads. Each is set whatever the handle served before.
void set_request_options(CURL* easy, Transfer& t, UpstreamRequest& req, const std::string& ca_blob);

}  // namespace vantora::proxy::curl

namespace vantora::proxy {

// The client's state: the multi handle and the reactor glue that drives it.
// Everything runs on the one thread of the worker that owns the client.
struct UpstreamClient::Core : std::enable_shared_from_this<Core> {
  using Transfer = curl::Transfer;

  // A socket curl asked us to watch. The descriptor belongs to curl.
  struct Socket {
    Socket(const boost::asio::any_io_executor& ex, curl_socket_t s) : sd(ex, s), fd(s) {}
    ~Socket() { sd.release(); }
    boost::asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int what = 0;                      // CURL_POLL_IN / OUT / INOUT
    bool removed = false;              // closed by curl (or not a connection and dropped)
    bool waiting[2] = {false, false};  // a wait for reading / writing is armed
  };

  Core(boost::asio::any_io_executor ex, std::string ca);
  ~Core();

  boost::asio::any_io_executor executor;  // the worker's loop
  boost::asio::steady_timer timer;
  bool timer_armed = false;     // a wait on `timer` is pending
  bool timeout_posted = false;  // a pass over curl's timeouts is posted and has not run
  std::string ca_blob;          // built-in roots plus any extra anchors
  curl::MultiPtr multi;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_set<curl_socket_t> connection_sockets;  // opened by us for curl's connections
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  curl::HandlePool pool;
  // Cleartext HTTP/1.1 requests do not go through curl.
  std::shared_ptr<plain::Pool> plain_pool;

  // --- Reactor glue (client_reactor.cpp) ---------------------------------
  // Trampolines: curl calls these from inside curl_multi_*.
  static int on_socket(CURL*, curl_socket_t s, int what, void* self, void*);
  static int on_timer(CURLM*, long ms, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close_socket(void* self, curl_socket_t s);

  void watch(curl_socket_t s, int what);
  curl_socket_t open_socket(curlsocktype purpose, const curl_sockaddr& addr);
  int close_socket(curl_socket_t s);
  void arm(const std::shared_ptr<Socket>& sock, int dir);
  void set_timer(long ms);
  // Lets curl act on a socket (or on its timeout) and collects what ended.
  void action(curl_socket_t s, int events);

  // --- Transfers (client_transfer.cpp) -----------------------------------
  void collect_done();
  void add(const std::shared_ptr<Transfer>& t);
  void detach(Transfer& t, bool clean);
  void deliver_final(Transfer& t, curl::Message final);
  // The request task took an item: resume a paused transfer, or queue the
  // final message that found no room.
  void kick(const std::shared_ptr<Transfer>& t);
  // Abandons the transfer (the caller went away or the body was dropped).
  void abandon(const std::shared_ptr<Transfer>& t);
};

}  // namespace vantora::proxy
