// The upstream client's public face: creating it, sending a request, and the
// response body as the request task reads it.

#include "proxy/client.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedded.hpp"
#include "proxy/client_core.hpp"
#include "proxy/server.hpp"

namespace vantora::embedded {
extern const EmbeddedFile root_certificates[];
extern const std::size_t root_certificates_count;
}  // namespace vantora::embedded

namespace vantora::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using curl::Message;
using curl::Transfer;

// Returns the bytes of the first embedded root file, or an empty view when none is embedded, in
// which case create refuses to build a client.
std::string_view builtin_roots() {
  return embedded::root_certificates_count ? embedded::root_certificates[0].bytes()
                                           : std::string_view();
}

// The same buffer set_request_options hands curl, in place, for every TLS request: the built-in
// roots, then a newline and the options' extra PEM when there is any.
std::string_view UpstreamClient::trusted_roots() const {
  return core_->ca_blob;
}

UpstreamClient::Core::Core(asio::any_io_executor ex, std::string ca)
    : executor(ex),
      timer(ex),
      ca_blob(std::move(ca)),
      pool(this),
      plain_pool(std::make_shared<plain::Pool>(ex)) {}

// Each easy handle leaves the multi handle before it is freed, and the socket and timer callbacks
// are cleared before multi.reset, so cleanup has no route back into this core as it is being
// destroyed.
UpstreamClient::Core::~Core() {
  timer.cancel();
  if (!multi) return;
  for (auto& [easy, t] : transfers) {
    curl_multi_remove_handle(multi.get(), easy);
    t->easy.reset();
  }
  transfers.clear();
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [fd, sock] : sockets) {
    // The descriptor belongs to curl, so it is released rather than closed; removed tells any
    // handler still holding this socket that it is gone.
    sock->removed = true;
    sock->sd.release();
  }
  sockets.clear();
  multi.reset();
}

namespace {

// The upstream body as the request task sees it.
class UpstreamBody final : public BodyStream {
 public:
  UpstreamBody(std::shared_ptr<UpstreamClient::Core> core, std::shared_ptr<Transfer> t)
      : core_(std::move(core)), t_(std::move(t)) {}
  ~UpstreamBody() override {
    // The posted lambda holds both shared pointers, so the core and the transfer outlive this body
    // until abandon has run on the worker's loop.
    asio::post(core_->executor, [core = core_, t = t_] { core->abandon(t); });
  }

  asio::awaitable<BodyItem> next() override {
    auto [ec, m] = co_await t_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return took(ec, std::move(m));
  }

  std::optional<BodyItem> try_next() override {
    std::optional<BodyItem> item;
    t_->channel.try_receive(
        [&](error_code ec, Message m) { item.emplace(took(ec, std::move(m))); });
    return item;
  }

 private:
  // std::exchange clears needs_kick, so one taken item posts at most one kick, which resumes a
  // paused transfer or queues a waiting final message. A head arriving here fails, because send
  // has already taken the transfer's only head.
  BodyItem took(error_code ec, Message m) {
    if (std::exchange(t_->needs_kick, false))
      asio::post(core_->executor, [core = core_, t = t_] { core->kick(t); });
    if (ec) return BodyItem::failure(ec.message());
    switch (m.kind) {
      case Message::Kind::chunk:
        return BodyItem::chunk(std::move(m.data));
      case Message::Kind::done:
        return m.failed ? BodyItem::failure(std::move(m.data)) : BodyItem::finished();
      case Message::Kind::head:
        break;
    }
    return BodyItem::failure("unexpected response head");
  }

  std::shared_ptr<UpstreamClient::Core> core_;
  std::shared_ptr<Transfer> t_;
};

}  // namespace

// curl_global_init runs once per process; its result is kept, so every later create reports the
// same failure.
Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(asio::any_io_executor executor,
                                                               const ServerOptions& options) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return Error{curl_easy_strerror(global)};
  if (builtin_roots().empty()) return Error{"no built-in root certificates"};

  std::string ca(builtin_roots());
  if (!options.extra_ca_pem.empty()) {
    ca += '\n';
    ca += options.extra_ca_pem;
  }
  auto core = std::make_shared<Core>(std::move(executor), std::move(ca));
  core->multi.reset(curl_multi_init());
  if (!core->multi) return Error{"could not create the HTTP client"};
  CURLM* multi = core->multi.get();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  // The socket and timer callbacks get the raw core pointer, and the core's destructor clears both
  // callbacks before the multi handle is freed.
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, core.get());
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, curl::kIdleConnections);
  return std::shared_ptr<UpstreamClient>(new UpstreamClient(std::move(core)));
}

UpstreamClient::~UpstreamClient() = default;

asio::awaitable<Result<UpstreamResponse>> UpstreamClient::send(UpstreamRequest request) {
  // The local copy keeps the core alive across every suspension below, even if the client is
  // destroyed while this task waits.
  auto core = core_;
  if (std::optional<plain::Origin> origin = plain::origin_of(request.url))
    co_return co_await plain::send(core->plain_pool, std::move(*origin), std::move(request));
  auto t = std::make_shared<Transfer>(core->executor);
  t->easy = core->pool.take();
  if (!t->easy) co_return Error{"could not create an upstream request"};
  curl::set_request_options(t->easy.get(), *t, request, core->ca_blob);
  // This task runs on the client's worker: the transfer joins the multi
  // handle at once (curl's first pass over it is posted, see set_timer).
  core->add(t);

  // Abandons the transfer if this task ends before the head arrives.
  struct Guard {
    std::shared_ptr<Core> core;
    std::shared_ptr<Transfer> t;
    // Until the head arrives, the transfer is abandoned on any exit, whether error or
    // cancellation; the reset below passes that duty to UpstreamBody.
    ~Guard() {
      if (t) asio::post(core->executor, [core = core, t = t] { core->abandon(t); });
    }
  } guard{core, t};

  auto [ec, m] = co_await t->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::exchange(t->needs_kick, false)) asio::post(core->executor, [core, t] { core->kick(t); });
  if (ec) co_return Error{ec.message()};
  // A done message before the head ends the request; when it failed, its data holds curl's error
  // text.
  if (m.kind != Message::Kind::head)
    co_return Error{m.failed ? m.data : std::string("no response head")};

  guard.t.reset();
  UpstreamResponse response;
  response.status = m.status;
  response.headers = std::move(m.headers);
  response.body = std::make_unique<UpstreamBody>(core, t);
  co_return response;
}

}  // namespace vantora::proxy
