#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantora::test {

// A blocking queue between a client thread and the test.
template <class T>
class Queue {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name ending in ':' (with any value) removes a
  // header curl would add itself, such as "Expect:".
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with a content length
  // Called with each body chunk as it arrives; false aborts the transfer.
  std::function<bool(std::string_view)> on_chunk;

  static ClientRequest get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
  }
  static ClientRequest post(std::string url, std::string body) {
    ClientRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }
};

struct ClientResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  int result = 0;         // CURLcode; 0 when the exchange completed cleanly
  std::string error;      // curl's text when `result` is not 0
  long http_version = 0;  // CURL_HTTP_VERSION_* actually used

  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// A test HTTP client: HTTP/1.1, or HTTP/2 with prior knowledge. One
// connection is kept between requests (keep-alive). Blocking; one thread at
// a time.
class HttpClient {
 public:
  enum class Protocol { http1, http2 };
  explicit HttpClient(Protocol protocol = Protocol::http1);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ClientResponse fetch(const ClientRequest& request);

 private:
  Protocol protocol_;
  void* easy_;
};

}  // namespace vantora::test
