/*
 * Sends one HTTP/2 request over a blocking TCP socket, driving an nghttp2 client session through
 * memory buffers. h2_raw_request connects and registers Client's static callbacks with the Client
 * as user data. It submits SETTINGS and the request, then alternates between flushing everything
 * nghttp2 has queued and feeding one recv() worth of bytes back in. The callbacks fill
 * Client::answer only for the request's own stream, and on_close sets done, which ends the loop.
 * Any send, receive or parse failure returns early with whatever answer has built up so far.
 */
#include "support/h2_raw.hpp"

#include <array>
#include <memory>

#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace vantora::test {

namespace {

namespace asio = boost::asio;

// Per-request state shared with the callbacks through the session's user-data pointer; stream is
// -1 until nghttp2_submit_request assigns the real id.
struct Client {
  std::int32_t stream = -1;
  bool done = false;
  H2Answer answer;

  // :status is parsed into answer.status instead of being kept in headers; std::stoi throws on a
  // value that does not start with a number.
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, size_t nl,
                       const std::uint8_t* v, size_t vl, std::uint8_t, void* p) {
    auto* self = static_cast<Client*>(p);
    if (f->hd.stream_id != self->stream) return 0;
    std::string name(reinterpret_cast<const char*>(n), nl);
    std::string value(reinterpret_cast<const char*>(v), vl);
    if (name == ":status")
      self->answer.status = std::stoi(value);
    else
      self->answer.headers.emplace_back(std::move(name), std::move(value));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                     size_t len, void* p) {
    auto* self = static_cast<Client*>(p);
    if (id == self->stream) self->answer.body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  // Only a RST_STREAM on the request's own stream marks the answer as reset, and its error code is
  // kept so a test can tell how the peer refused the request.
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto* self = static_cast<Client*>(p);
    if (f->hd.stream_id == self->stream && f->hd.type == NGHTTP2_RST_STREAM) {
      self->answer.reset = true;
      self->answer.reset_code = f->rst_stream.error_code;
    }
    return 0;
  }
  // Closing the stream, whether by END_STREAM in both directions or by a reset, is what ends the
  // read loop below.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    auto* self = static_cast<Client*>(p);
    if (id == self->stream) self->done = true;
    return 0;
  }
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

}  // namespace

H2Answer h2_raw_request(std::uint16_t port,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // SO_RCVTIMEO makes the blocking recv below return an error after 20 s without data, which the
  // loop treats as giving up.
  timeval tv{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Client::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::on_close);
  Client client;
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new(&raw, callbacks, &client);
  // The callbacks object was handed to the session at creation, so it is freed right away.
  nghttp2_session_callbacks_del(callbacks);
  // From here on, the unique_ptr deletes the session on every return path.
  const std::unique_ptr<nghttp2_session, SessionDeleter> session(raw);

  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
  // Each entry points into the caller's strings with no copy, no lower-casing and no validation,
  // so malformed or oddly ordered fields go out exactly as given.
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  client.stream = nghttp2_submit_request(raw, nullptr, nv.data(), nv.size(), nullptr, nullptr);
  // A negative id means nghttp2 refused to submit the request, and the answer is returned still
  // empty.
  if (client.stream < 0) return client.answer;

  std::array<std::uint8_t, 16 * 1024> buf;
  // Each round first drains all queued output (the connection preface, SETTINGS and the request on
  // the first round), then checks done, because the stream may have closed during the last
  // receive, and only then blocks on the socket.
  while (!client.done) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(raw, &data);
      if (n <= 0) break;
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) return client.answer;
    }
    if (client.done) break;
    const ssize_t got = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    if (got <= 0) break;  // closed, or gave up waiting
    // A protocol error in the peer's bytes ends the exchange with the partial answer.
    if (nghttp2_session_mem_recv(raw, buf.data(), static_cast<std::size_t>(got)) < 0) break;
  }
  return client.answer;
}

}  // namespace vantora::test
