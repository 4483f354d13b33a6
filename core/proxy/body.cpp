#include "proxy/body.hpp"

#include "proxy/handler.hpp"

namespace vantora::proxy {

namespace asio = boost::asio;

std::optional<BodyItem> FixedBody::try_next() {
  if (sent_ || bytes_.empty()) {
    sent_ = true;
    return BodyItem::finished();
  }
  sent_ = true;
  return BodyItem::chunk(std::move(bytes_));
}

asio::awaitable<BodyItem> FixedBody::next() {
  co_return *try_next();
}

Tee::Tee(std::unique_ptr<BodyStream> inner, std::unique_ptr<ExchangeObserver> observer)
    : inner_(std::move(inner)), observer_(std::move(observer)) {}

// Destroys the upstream body first (abandoning the upstream response), then an
// observer still held, which ends the exchange as cancelled.
Tee::~Tee() {
  inner_.reset();
}

asio::awaitable<BodyItem> Tee::next() {
  if (done_) co_return BodyItem::finished();
  BodyItem item = co_await inner_->next();
  if (co_await caller_gone()) {
    // The wait was cut short because the caller left: whatever it gave is
    // not the upstream's, and the exchange ends as cancelled.
    done_ = true;
    if (auto observer = std::move(observer_)) observer->finish(Outcome::cancelled());
    co_return BodyItem::failure(std::string(kCallerGoneMessage));
  }
  co_return pass(std::move(item));
}

std::optional<BodyItem> Tee::try_next() {
  if (done_) return BodyItem::finished();
  std::optional<BodyItem> item = inner_->try_next();
  if (!item) return std::nullopt;
  return pass(std::move(*item));
}

BodyItem Tee::pass(BodyItem item) {
  switch (item.kind) {
    case BodyItem::Kind::chunk:
      // The observer sees the chunk first; it then goes on unchanged in this
      // same poll.
      if (observer_) observer_->on_chunk(item.data);
      break;
    case BodyItem::Kind::end:
      done_ = true;
      if (auto observer = std::move(observer_)) observer->finish(Outcome::completed());
      break;
    case BodyItem::Kind::error:
      done_ = true;
      if (auto observer = std::move(observer_)) {
        observer->finish(Outcome::failed("upstream stream error: " + item.data));
      }
      break;
  }
  return item;
}

}  // namespace vantora::proxy
