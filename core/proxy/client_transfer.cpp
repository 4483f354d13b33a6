// One upstream transfer: the response head and body as curl delivers them,
// backpressure towards the caller's connection, and the end of the transfer.

#include <boost/asio/post.hpp>

#include "proxy/client_core.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using Core = UpstreamClient::Core;

namespace curl {

std::size_t Transfer::on_header(char* p, std::size_t size, std::size_t n, void* self) {
  return static_cast<Transfer*>(self)->header_line(std::string_view(p, size * n));
}
std::size_t Transfer::on_write(char* p, std::size_t size, std::size_t n, void* self) {
  return static_cast<Transfer*>(self)->body_bytes(p, size * n);
}

void Transfer::send_head() {
  head_sent = true;
  Message m;
  m.kind = Message::Kind::head;
  m.status = status;
  m.headers = std::move(headers);
  // The head is the first message, so the queue has room.
  channel.try_send(error_code{}, std::move(m));
}

std::string Transfer::error_text(CURLcode rc) const {
  if (error_buffer[0]) return error_buffer;
  return curl_easy_strerror(rc);
}

std::size_t Transfer::header_line(std::string_view raw) {
  if (head_sent) return raw.size();  // trailers are not passed on
  // A blank line ends a head; an interim one (1xx) is followed by another.
  if (read_head_line(raw, status, headers) == HeadLine::blank && (status < 100 || status >= 200))
    send_head();
  return raw.size();
}

std::size_t Transfer::body_bytes(const char* p, std::size_t len) {
  if (!head_sent) send_head();
  if (len == 0) return 0;
  auto chunk = [&] {
    Message m;
    m.kind = Message::Kind::chunk;
    m.data.assign(p, len);
    return m;
  };
  if (channel.try_send(error_code{}, chunk())) return len;
  needs_kick = true;
  if (channel.try_send(error_code{}, chunk())) return len;  // emptied meanwhile
  paused = true;
  return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again later
}

}  // namespace curl

void Core::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    auto it = transfers.find(easy);
    if (it == transfers.end()) continue;
    auto t = it->second;
    curl::Message final;
    final.kind = curl::Message::Kind::done;
    if (rc != CURLE_OK) {
      final.failed = true;
      final.data = t->error_text(rc);
    } else if (!t->head_sent) {
      final.failed = true;
      final.data = "the upstream closed the connection before a response head";
    }
    detach(*t, rc == CURLE_OK);
    deliver_final(*t, std::move(final));
  }
}

void Core::detach(Transfer& t, bool clean) {
  if (!t.easy) return;
  curl::EasyPtr easy = std::move(t.easy);
  CURL* raw = easy.get();
  curl_multi_remove_handle(multi.get(), raw);
  pool.give_back(std::move(easy), clean);
  transfers.erase(raw);
}

void Core::deliver_final(Transfer& t, curl::Message final) {
  curl::Message copy = final;
  if (t.channel.try_send(error_code{}, std::move(copy))) return;
  t.pending_final = std::move(final);
  t.needs_kick = true;
  // The request task may have emptied the queue meanwhile.
  copy = *t.pending_final;
  if (t.channel.try_send(error_code{}, std::move(copy))) t.pending_final.reset();
}

void Core::kick(const std::shared_ptr<Transfer>& t) {
  if (t->pending_final) {
    curl::Message copy = *t->pending_final;
    if (t->channel.try_send(error_code{}, std::move(copy)))
      t->pending_final.reset();
    else
      t->needs_kick = true;
  }
  if (t->paused && t->easy) {
    t->paused = false;
    curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
    action(CURL_SOCKET_TIMEOUT, 0);
  }
}

void Core::add(const std::shared_ptr<Transfer>& t) {
  CURL* easy = t->easy.get();
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    t->easy.reset();
    curl::Message final;
    final.failed = true;
    final.data = "could not start the upstream request";
    deliver_final(*t, std::move(final));
    return;
  }
  transfers.emplace(easy, t);
}

void Core::abandon(const std::shared_ptr<Transfer>& t) {
  // An unfinished transfer must end upstream too. Over HTTP/1.1 curl closes
  // the connection; over HTTP/2, libcurl 7.88 only queues the stream's
  // RST_STREAM, which goes out with the connection's next traffic. Not
  // keeping the connection makes the end visible at once (curl keeps a
  // connection that other streams still use, and their traffic carries the
  // reset).
  if (t->easy) curl_easy_setopt(t->easy.get(), CURLOPT_FORBID_REUSE, 1L);
  detach(*t, false);
  t->channel.close();
}

}  // namespace vantora::proxy
