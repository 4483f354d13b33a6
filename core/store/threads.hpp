#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/exchange.hpp"
#include "store/request_parts.hpp"

// Conversations and agent runs: exchanges grouped into threads as they are
// recorded, and for each call what the provider's prompt cache could have
// reused from the call before it.
namespace vantora::store {

// The most calls an index keeps facts of; past it the oldest call's facts go
// (its thread is then partial).
inline constexpr std::size_t kMaxIndexedCalls = 20'000;
// How long a provider keeps a cached prefix by default, in milliseconds.
inline constexpr double kCacheLifetimeMs = 5 * 60 * 1000;
// The longest title of a thread, in characters.
inline constexpr std::size_t kMaxTitleChars = 80;
// The most bytes of each version shown around a change.
inline constexpr std::size_t kMaxExcerptBytes = 1200;

// The estimated tokens of `chars` bytes of prompt text: one per four.
inline std::uint64_t estimated_tokens(std::uint64_t chars) {
  return chars / 4 + (chars % 4 != 0 ? 1 : 0);
}

struct ThreadSettings {
  // A request header whose value names the thread ("x-session-id"); empty
  // for none. Compared without regard to case.
  std::string session_header;
  double cache_lifetime_ms = kCacheLifetimeMs;
  // The fewest prefix tokens the provider caches for a model of a dialect;
  // 0 (or no function) when not known: then no call is flagged.
  std::function<std::uint64_t(std::string_view model, std::string_view dialect)> min_cacheable;
  std::size_t max_calls = kMaxIndexedCalls;
};

// Where a call's request first differs from the one before it in its thread.
struct PartDifference {
  // As in "system", "tools[3].description", "messages[5].content[0].text".
  std::string path;
  // Characters into that value where the two versions part. When `exact` is
  // false the kept text of a part ended first: this is where the comparison
  // stopped, and the change lies at or after it.
  std::uint64_t offset = 0;
  bool exact = true;
  std::string before;  // the earlier version, a few lines around the change
  std::string after;   // the later version, the same lines

  bool operator==(const PartDifference&) const = default;
};

// What the request is made of, in estimated tokens.
struct ContextBreakdown {
  std::uint64_t system = 0;
  std::uint64_t tools = 0;
  std::uint64_t earlier_turns = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t newest_input = 0;

  bool operator==(const ContextBreakdown&) const = default;
};

// The prompt-cache view of one call.
struct CallAnalysis {
  std::optional<std::uint64_t> previous;  // the call compared with; absent for a thread's first
  std::uint64_t prompt_chars = 0;         // the canonical text of all its parts
  std::uint64_t shared_chars = 0;         // the prefix it shares with the previous call
  std::uint64_t shared_tokens = 0;        // estimated
  // Of the shared prefix, the tokens a cache could have held: up to the last
  // cache_control breakpoint within it for Anthropic, all of it elsewhere.
  std::uint64_t cacheable_tokens = 0;
  std::optional<PartDifference> difference;  // absent when nothing differs or no previous call
  // Milliseconds from the end of the previous call to this one's start.
  std::optional<double> gap_ms;
  // Long and recent enough to be cached, yet the provider reported no cache
  // read: the call that broke (or missed) the cache.
  bool missed_cache = false;
  ContextBreakdown breakdown;

  bool operator==(const CallAnalysis&) const = default;
};

// One call of a thread.
struct ThreadCall {
  std::uint64_t id = 0;
  Summary summary;  // as it was when the call was grouped
  CallAnalysis analysis;
};

// Totals over the calls of a thread still held.
struct ThreadTotals {
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  double wall_ms = 0;              // first call's start to the last call's end
  std::uint64_t missed_cache = 0;  // calls flagged

  bool operator==(const ThreadTotals&) const = default;
};

struct ThreadInfo {
  std::uint64_t id = 0;
  std::string title;  // its first user message, cut to kMaxTitleChars
  std::optional<std::string> route;
  std::string dialect;
  std::vector<std::uint64_t> calls;  // held, in order
  ThreadTotals totals;
  bool partial = false;  // some of its calls have left the store
};

// Groups calls into threads as they come, each call at a cost in proportion
// to its own size. A request joins an earlier request's thread (same route
// and dialect) when its messages begin with that request's messages and
// answer, or with a prefix of them; an explicit link (a Responses
// previous_response_id, the session header) wins over the content. Its own
// lock; never called with the store's lock held.
class ThreadIndex {
 public:
  explicit ThreadIndex(ThreadSettings settings = {});
  ThreadIndex(const ThreadIndex&) = delete;
  ThreadIndex& operator=(const ThreadIndex&) = delete;

  void configure(ThreadSettings settings);
  std::string session_header() const;

  // What grouping needs of a request.
  struct Request {
    std::uint64_t id = 0;
    std::uint64_t started_at = 0;  // wall-clock ms
    std::optional<std::string> route;
    std::optional<std::string> session;  // the session header's value
    RequestParts parts;
  };
  // What it needs of the answer, once the exchange ended.
  struct Answer {
    std::uint64_t id = 0;
    Summary summary;
    std::string text_hash;  // see text_hash()
    std::vector<std::string> call_ids;
    std::optional<std::string> response_id;
  };

  // Groups a request; its thread's id, or nothing when it has no message list.
  std::optional<std::uint64_t> join(Request request);
  // Records a grouped call's answer (flags it when it missed the cache).
  void answer(Answer answer);

  // Both at once for a whole record (a session file's, a test's): its parts
  // taken from the record, else from its request body when that was kept whole.
  std::optional<std::uint64_t> add(const Exchange& e);

  // The answer facts of a record. `text` of at most kMaxHashedText is enough.
  static Answer answer_of(const Exchange& e);

  // Every thread with a call `held` says is still there, oldest first.
  std::vector<ThreadInfo> list(const std::function<bool(std::uint64_t)>& held) const;
  // One thread and its calls (held ones only), or nothing.
  std::optional<std::pair<ThreadInfo, std::vector<ThreadCall>>> get(
      std::uint64_t id, const std::function<bool(std::uint64_t)>& held) const;

 private:
  struct Call {
    std::uint64_t id = 0;
    std::uint64_t thread = 0;
    std::uint64_t started_at = 0;
    std::vector<std::uint64_t> chain;  // hash of its messages up to each one
    std::string text_hash;
    std::vector<std::string> call_ids;
    bool answered = false;
    Summary summary;
    CallAnalysis analysis;
  };
  struct Thread {
    std::uint64_t id = 0;
    std::string title;
    std::optional<std::string> route;
    std::string dialect;
    std::vector<std::uint64_t> calls;
    std::uint64_t dropped = 0;  // calls whose facts the index let go
    // The latest call's parts, to compare the next call with.
    std::uint64_t last_call = 0;
    std::shared_ptr<const RequestParts> last_parts;
  };

  std::optional<std::uint64_t> join_locked(Request& r);
  void drop_oldest_locked();
  ThreadInfo info_locked(const Thread& t, const std::function<bool(std::uint64_t)>& held) const;

  mutable std::mutex mu_;
  ThreadSettings settings_;
  std::uint64_t next_thread_ = 1;
  std::unordered_map<std::uint64_t, Call> calls_;
  std::vector<std::uint64_t> order_;  // call ids in the order grouped (front may be gone)
  std::size_t order_front_ = 0;
  std::unordered_map<std::uint64_t, Thread> threads_;
  std::vector<std::uint64_t> thread_order_;
  // A message prefix's hash: the latest call holding it, and the calls whose
  // messages are exactly it.
  std::unordered_map<std::uint64_t, std::uint64_t> prefix_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> exact_;
  std::unordered_map<std::string, std::uint64_t> by_response_;  // response id -> thread
  std::unordered_map<std::string, std::uint64_t> by_session_;   // header value -> thread
};

// Compares two requests' parts: the analysis of `now` against `before`
// (without the flag, the gap and `previous`).
CallAnalysis compare_parts(const RequestParts& before, const RequestParts& now);

// The breakdown of one request's parts.
ContextBreakdown breakdown_of(const RequestParts& parts);

}  // namespace vantora::store
