#include "store/store.hpp"

#include "store/recorder.hpp"

#include <span>
#include <utility>

namespace vantora::store {

std::shared_ptr<Store> Store::create(std::uint64_t capacity) {
  return std::shared_ptr<Store>(new Store(capacity));
}

std::unique_ptr<proxy::ExchangeObserver> Store::open(
    proxy::RequestInfo info, std::chrono::steady_clock::time_point started) {
  return std::make_unique<Recorder>(Recorder::start(shared_from_this(), std::move(info), started));
}

std::vector<Summary> Store::list() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(exchanges_.size());
  for (const auto& e : exchanges_)
    out.push_back(e.summary());
  return out;
}

std::optional<Exchange> Store::get(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : exchanges_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

Credentials Store::credentials(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : exchanges_) {
    if (e.id == id) return e.credentials.clone();
  }
  return {};
}

void Store::clear() {
  EventPtr cleared = std::make_shared<const ProxyEvent>(ProxyEvent{ProxyEvent::Cleared{}});
  std::deque<Exchange> removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(exchanges_);
    era_.fetch_add(1, std::memory_order_relaxed);
    // Sent at the instant the records go: the events of an exchange recorded
    // after the clear cannot overtake it, and an event about a record seen
    // before it is dropped by its era (see `publish`). Only a ready event is
    // put in the channel here.
    sender_.send(std::move(cleared));
  }
  // The records are destroyed here, outside the lock.
  removed.clear();
}

Store::Era Store::insert(Exchange&& exchange) {
  // Evicted records are destroyed after unlocking. (A vector: an empty deque
  // would allocate on every insertion.)
  std::vector<Exchange> evicted;
  std::lock_guard lock(mu_);
  exchanges_.push_back(std::move(exchange));
  while (exchanges_.size() > capacity_) {
    evicted.push_back(std::move(exchanges_.front()));
    exchanges_.pop_front();
  }
  return era_.load(std::memory_order_relaxed);
}

void Store::publish(ProxyEvent event) const {
  sender_.send(std::make_shared<const ProxyEvent>(std::move(event)));
}

void Store::publish(ProxyEvent event, Era era) const {
  EventPtr ptr = std::make_shared<const ProxyEvent>(std::move(event));
  sender_.send_many(std::span<EventPtr>(&ptr, 1), era_, era);
}

void Store::publish(std::vector<ProxyEvent> events) const {
  publish_block(std::move(events), nullptr);
}

void Store::publish(std::vector<ProxyEvent> events, Era era) const {
  publish_block(std::move(events), &era);
}

void Store::publish_block(std::vector<ProxyEvent> events, const Era* era) const {
  if (events.empty() || !sender_.has_subscribers()) return;
  // Every event points into the one block; the block lives while any of its
  // events is held.
  const auto block = std::make_shared<const std::vector<ProxyEvent>>(std::move(events));
  std::vector<EventPtr> ptrs;
  ptrs.reserve(block->size());
  for (const auto& e : *block)
    ptrs.emplace_back(block, &e);
  if (era)
    sender_.send_many(ptrs, era_, *era);
  else
    sender_.send_many(ptrs);
}

}  // namespace vantora::store
