#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/observer.hpp"

namespace vantora::proxy {

// One item of a streamed response body.
struct BodyItem {
  enum class Kind {
    chunk,  // `data` holds the next bytes of the body
    end,    // the body ended normally; `data` is empty
    error,  // the body failed; `data` holds the error text
  };
  Kind kind = Kind::end;
  std::string data;

  static BodyItem chunk(std::string bytes) { return {Kind::chunk, std::move(bytes)}; }
  static BodyItem finished() { return {Kind::end, {}}; }
  static BodyItem failure(std::string text) { return {Kind::error, std::move(text)}; }
};

// A response body delivered chunk by chunk. The server asks for the next item
// only after the previous one was handed to the caller's connection, so a
// slow caller holds the producer back. After `end` or `error` the stream is
// not asked again. Destroying the stream abandons whatever produces it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<BodyItem> next() = 0;
  // The next item if it is there already, without waiting; nothing when
  // the stream would have to wait. Lets the server write what has arrived
  // in one go.
  virtual std::optional<BodyItem> try_next() = 0;
};

// A fixed body, handed over as one chunk (empty bodies give no chunk).
class FixedBody final : public BodyStream {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<BodyItem> next() override;
  std::optional<BodyItem> try_next() override;

 private:
  std::string bytes_;
  bool sent_ = false;
};

// The upstream body on its way to the caller. Every item passes through here
// in the same poll in which it arrives, so whatever watches the exchange sees
// a chunk just before the caller's connection gets it, unchanged and unsplit.
//
// The exchange's observer, when there is one, is owned by the tee. It is
// given each chunk first, finished as completed at the end or as failed on
// an error (and dropped then), and, if the tee is destroyed before either
// (the caller went away), destroyed with it, which ends the exchange as
// cancelled.
class Tee final : public BodyStream {
 public:
  Tee(std::unique_ptr<BodyStream> inner, std::unique_ptr<ExchangeObserver> observer);
  ~Tee() override;
  boost::asio::awaitable<BodyItem> next() override;
  std::optional<BodyItem> try_next() override;

 private:
  // Every item goes through here on its way to the caller.
  BodyItem pass(BodyItem item);

  std::unique_ptr<BodyStream> inner_;
  std::unique_ptr<ExchangeObserver> observer_;  // null: nothing watched, or already finished
  bool done_ = false;                           // true once the end or an error went through
};

}  // namespace vantora::proxy
