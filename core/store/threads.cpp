/*
 * Groups recorded calls into threads of one conversation and compares each call with the previous
 * one in its thread. join_locked hashes each request's chain of messages, seeded by route and
 * dialect, and finds a thread through, in order: the previous response id, the session header, an
 * earlier call whose messages and answer this request starts with, or an earlier chain this one
 * shares a prefix with; otherwise it opens a new thread. compare_parts measures the shared prefix,
 * the first difference and the tokens that could be cached, and answer later stores the call's
 * summary and sets the missed-cache flag. Every map is guarded by mu_, and drop_oldest_locked caps
 * calls at settings_.max_calls, removing index entries and empty threads with them.
 */
#include "store/threads.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "json/canonical.hpp"
#include "text/text.hpp"

namespace vantora::store {

namespace bj = boost::json;

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64 over the pair: stable across runs and builds.
  std::uint64_t z = h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Hashes byte by byte with fixed constants, so equal text gives an equal hash in every run.
std::uint64_t hash_of(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Messages of the conversation: the system ones are the system prompt.
bool in_chain(const RequestPart& p) {
  return p.kind == PartKind::message;
}

// Either role name marks a message as the model's own turn.
bool by_model(const RequestPart& p) {
  return p.role == "assistant" || p.role == "model";
}

// Characters (Unicode scalar values) in `s`.
std::uint64_t chars_in(std::string_view s) {
  // Counts every byte that is not a continuation byte (10xxxxxx), so a two-byte character counts
  // once.
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Bytes `a` and `b` agree on from the start, backed off to a character start.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  std::size_t n = static_cast<std::size_t>(ia - a.begin());
  // Backs off so the prefix never ends inside a character. For two different two-byte characters
  // with the same lead byte, mismatch stops at byte 1, which is a continuation byte, so n becomes
  // 0.
  while (n > 0 && n < a.size() && (static_cast<unsigned char>(a[n]) & 0xC0) == 0x80)
    --n;
  return n;
}

// A few lines of `s` around byte `at`: two before, the line itself, two after.
std::string excerpt(std::string_view s, std::size_t at) {
  at = std::min(at, s.size());
  std::size_t from = at;
  // Stops just after the third newline found going back, so the excerpt starts two lines above the
  // line holding `at`; walking forward stops at the third newline after it.
  for (int lines = 0; from > 0; --from) {
    if (s[from - 1] == '\n' && ++lines == 3) break;
  }
  std::size_t to = at;
  for (int lines = 0; to < s.size(); ++to) {
    if (s[to] == '\n' && ++lines == 3) break;
  }
  // Long lines: keep a window around the change.
  if (to - from > kMaxExcerptBytes) {
    from = std::max(from, at > kMaxExcerptBytes / 2 ? at - kMaxExcerptBytes / 2 : 0);
    to = std::min(to, from + kMaxExcerptBytes);
  }
  return text::to_utf8_lossy(s.substr(from, to - from));
}

// The value at a path as first_difference writes it, or null when absent.
const bj::value* resolve(const bj::value& root, std::string_view path) {
  // Reads paths made of .name, ['key'] and [index] steps, such as messages[2]['a.b'].text; any
  // step that does not match the value's shape gives null.
  const bj::value* v = &root;
  std::size_t i = 0;
  while (i < path.size() && v) {
    if (path[i] == '.') ++i;
    if (path.compare(i, 2, "['") == 0) {
      const auto end = path.find("']", i + 2);
      if (end == std::string_view::npos) return nullptr;
      const auto* o = v->if_object();
      v = o ? o->if_contains(path.substr(i + 2, end - i - 2)) : nullptr;
      i = end + 2;
    } else if (path[i] == '[') {
      const auto end = path.find(']', i);
      if (end == std::string_view::npos) return nullptr;
      const std::size_t index = std::stoull(std::string(path.substr(i + 1, end - i - 1)));
      const auto* a = v->if_array();
      v = a && index < a->size() ? &(*a)[index] : nullptr;
      i = end + 1;
    } else {
      const auto end = path.find_first_of(".[", i);
      const std::string_view name =
          path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      const auto* o = v->if_object();
      v = o ? o->if_contains(name) : nullptr;
      i = end == std::string_view::npos ? path.size() : end;
    }
  }
  return v;
}

// With part "messages[0]", inner "[1].text" gives "messages[0][1].text" and inner "content" gives
// "messages[0].content"; an empty inner leaves the part's own path.
std::string joined_path(const std::string& part, const std::string& inner) {
  if (inner.empty()) return part;
  if (inner.front() == '[') return part + inner;
  return part + "." + inner;
}

// Where two versions of one part first differ.
PartDifference difference_in(const RequestPart& a, const RequestPart& b) {
  PartDifference d;
  d.path = a.path;
  // The JSON is parsed only when, for both parts, the text's length in bytes equals the part's
  // chars count; otherwise the byte comparison below is used.
  const bool whole = a.text.size() == a.chars && b.text.size() == b.chars;
  if (whole) {
    boost::system::error_code ea, eb;
    const bj::value va = bj::parse(a.text, ea);
    const bj::value vb = bj::parse(b.text, eb);
    if (!ea && !eb) {
      const auto diff = json::first_difference(va, vb);
      if (diff) {
        d.path = joined_path(a.path, diff->path);
        const bj::value* na = resolve(va, diff->path);
        const bj::value* nb = resolve(vb, diff->path);
        // Two strings are compared inside their values, so the offset counts characters within the
        // string. Any other pair is serialized and compared as text, and a value present on one
        // side only shows as "(absent)".
        if (na && nb && na->is_string() && nb->is_string()) {
          const std::string_view sa = na->get_string();
          const std::string_view sb = nb->get_string();
          const std::size_t at = common_prefix(sa, sb);
          d.offset = chars_in(sa.substr(0, at));
          d.before = excerpt(sa, at);
          d.after = excerpt(sb, at);
        } else {
          const std::string sa = na ? bj::serialize(*na) : std::string();
          const std::string sb = nb ? bj::serialize(*nb) : std::string();
          const std::size_t at = common_prefix(sa, sb);
          d.offset = chars_in(std::string_view(sa).substr(0, at));
          d.before = na ? excerpt(sa, at) : "(absent)";
          d.after = nb ? excerpt(sb, at) : "(absent)";
        }
        return d;
      }
    }
  }
  // Compared as canonical text as far as it was kept.
  const std::size_t at = common_prefix(a.text, b.text);
  d.offset = chars_in(std::string_view(a.text).substr(0, at));
  // Not exact when the texts are not whole and one is a prefix of the other: they agree on all
  // that was kept, so the difference lies beyond it. "abc" against "abcd" gives at 3, the shorter
  // length, so exact is false.
  d.exact = !(at == std::min(a.text.size(), b.text.size()) && !whole);
  d.before = excerpt(a.text, at);
  d.after = excerpt(b.text, at);
  return d;
}

// The title comes from the first user message that is not a tool result, reduced to plain text
// when it parses as JSON, with line breaks and tabs turned into spaces; with no such message the
// title is empty.
std::string title_of(const RequestParts& parts) {
  for (const auto& p : parts.parts) {
    if (p.kind != PartKind::message || p.role != "user" || p.tool_result) continue;
    boost::system::error_code ec;
    const bj::value v = bj::parse(p.text, ec);
    std::string text = ec ? p.text : plain_text(v);
    for (char& c : text)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    std::size_t bytes = 0;
    std::size_t chars = 0;
    // Counts whole characters by skipping continuation bytes. For "héllo" and a limit of 2
    // characters, the loop stops at byte 3, so the text is cut to "hé" and the marker is appended.
    while (bytes < text.size() && chars < kMaxTitleChars) {
      ++bytes;
      while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
        ++bytes;
      ++chars;
    }
    if (bytes < text.size()) {
      text.resize(bytes);
      text += "\xE2\x80\xA6";
    }
    return text;
  }
  return {};
}

std::string lower(std::string_view s) {
  return text::lower_ascii(s);
}

}  // namespace

// Walks back from the end while parts are non-model messages, so the newest input starts after the
// model's last message. For [tool, user, assistant, user, user tool result], newest_from is 3: the
// tool result counts under tool results, since that check comes first, and the user message at
// index 3 is the newest input.
ContextBreakdown breakdown_of(const RequestParts& parts) {
  ContextBreakdown b;
  // The newest input: the messages after the model's last one that are not
  // tool results.
  std::size_t newest_from = parts.parts.size();
  for (std::size_t i = parts.parts.size(); i > 0; --i) {
    const auto& p = parts.parts[i - 1];
    if (p.kind != PartKind::message || by_model(p)) break;
    newest_from = i - 1;
  }
  for (std::size_t i = 0; i < parts.parts.size(); ++i) {
    const auto& p = parts.parts[i];
    const std::uint64_t t = estimated_tokens(p.chars);
    if (p.kind == PartKind::tool) {
      b.tools += t;
    } else if (p.kind == PartKind::system) {
      b.system += t;
    } else if (p.tool_result) {
      b.tool_results += t;
    } else if (i >= newest_from) {
      b.newest_input += t;
    } else {
      b.earlier_turns += t;
    }
  }
  return b;
}

// Whole parts count as shared while their hash and path match; the first part that differs adds
// only the byte prefix its texts share.
CallAnalysis compare_parts(const RequestParts& before, const RequestParts& now) {
  CallAnalysis a;
  for (const auto& p : now.parts)
    a.prompt_chars += p.chars;
  a.breakdown = breakdown_of(now);
  const std::size_t common = std::min(before.parts.size(), now.parts.size());
  std::size_t i = 0;
  while (i < common && before.parts[i].hash == now.parts[i].hash &&
         before.parts[i].path == now.parts[i].path) {
    a.shared_chars += now.parts[i].chars;
    ++i;
  }
  if (i < common) {
    a.difference = difference_in(before.parts[i], now.parts[i]);
    a.shared_chars += common_prefix(before.parts[i].text, now.parts[i].text);
  } else if (before.parts.size() != now.parts.size()) {
    PartDifference d;
    const bool added = now.parts.size() > before.parts.size();
    d.path = added ? now.parts[i].path : before.parts[i].path;
    d.before = added ? "(absent)" : excerpt(before.parts[i].text, 0);
    d.after = added ? excerpt(now.parts[i].text, 0) : "(absent)";
    // A message appended is how a conversation goes on, not a change.
    if (!(added && now.parts[i].kind == PartKind::message)) a.difference = std::move(d);
  }
  a.shared_tokens = estimated_tokens(a.shared_chars);
  // Only up to the end of the last cache-marked part that lies wholly within the shared chars.
  // With before parts of 100 chars (marked), 50, and 200 (marked) and 180 shared chars, cacheable
  // is 100 chars, giving 25 tokens.
  if (now.dialect == "anthropic") {
    // Cached only up to a breakpoint the earlier call wrote.
    std::uint64_t end = 0;
    std::uint64_t cacheable = 0;
    for (const auto& p : before.parts) {
      end += p.chars;
      if (end > a.shared_chars) break;
      if (p.cache_mark) cacheable = end;
    }
    a.cacheable_tokens = cacheable / 4;
  } else {
    // Other dialects count every shared char as cacheable, at four chars per token.
    a.cacheable_tokens = a.shared_chars / 4;
  }
  return a;
}

ThreadIndex::ThreadIndex(ThreadSettings settings) : settings_(std::move(settings)) {}

void ThreadIndex::configure(ThreadSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = std::move(settings);
}

std::string ThreadIndex::session_header() const {
  std::lock_guard lock(mu_);
  return settings_.session_header;
}

std::optional<std::uint64_t> ThreadIndex::join(Request request) {
  std::lock_guard lock(mu_);
  return join_locked(request);
}

std::optional<std::uint64_t> ThreadIndex::join_locked(Request& r) {
  // A request with no parts joins no thread and leaves every index unchanged.
  if (r.parts.empty()) return std::nullopt;
  Call call;
  call.id = r.id;
  call.started_at = r.started_at;
  // The message chain, seeded by route and dialect.
  std::uint64_t h = mix(hash_of(r.route.value_or("")), hash_of(r.parts.dialect));
  std::vector<const RequestPart*> messages;
  for (const auto& p : r.parts.parts) {
    if (!in_chain(p)) continue;
    // Each hash folds in all the messages before it, so chain[k] stands for the first k+1 messages
    // in order.
    h = mix(h, hash_of(p.hash));
    call.chain.push_back(h);
    messages.push_back(&p);
  }
  const auto thread_of = [&](std::uint64_t call_id) -> std::optional<std::uint64_t> {
    const auto it = calls_.find(call_id);
    if (it == calls_.end()) return std::nullopt;
    return it->second.thread;
  };

  std::optional<std::uint64_t> thread;
  // Explicit links first.
  if (r.parts.previous_response_id) {
    if (auto it = by_response_.find(*r.parts.previous_response_id); it != by_response_.end())
      thread = it->second;
  }
  if (!thread && r.session) {
    if (auto it = by_session_.find(*r.session); it != by_session_.end()) thread = it->second;
  }
  // An earlier request and its answer that this one's messages begin with,
  // longest first.
  for (std::size_t j = messages.size(); !thread && j > 0; --j) {
    const auto it = exact_.find(call.chain[j - 1]);
    if (it == exact_.end()) continue;
    for (auto c = it->second.rbegin(); c != it->second.rend() && !thread; ++c) {
      const auto found = calls_.find(*c);
      if (found == calls_.end()) continue;
      const Call& earlier = found->second;
      if (j == messages.size()) {
        thread = earlier.thread;  // the same messages again
      } else if (by_model(*messages[j])) {
        const RequestPart& next = *messages[j];
        const bool same_text = !next.text_hash.empty() && next.text_hash == earlier.text_hash;
        const bool same_calls =
            !next.call_ids.empty() &&
            std::any_of(next.call_ids.begin(), next.call_ids.end(), [&](const std::string& id) {
              return std::find(earlier.call_ids.begin(), earlier.call_ids.end(), id) !=
                     earlier.call_ids.end();
            });
        if (same_text || same_calls) thread = earlier.thread;
      }
    }
  }
  // Else a prefix of an earlier request's messages.
  for (std::size_t j = messages.size(); !thread && j > 0; --j) {
    if (auto it = prefix_.find(call.chain[j - 1]); it != prefix_.end())
      thread = thread_of(it->second);
  }

  auto parts = std::make_shared<const RequestParts>(std::move(r.parts));
  Thread* t = nullptr;
  // The thread found may have been dropped already; a new thread is then opened for this call.
  if (thread) {
    if (auto it = threads_.find(*thread); it != threads_.end()) t = &it->second;
  }
  if (t == nullptr) {
    const std::uint64_t id = next_thread_++;
    t = &threads_[id];
    t->id = id;
    t->title = title_of(*parts);
    t->route = r.route;
    t->dialect = parts->dialect;
    thread_order_.push_back(id);
  }
  call.thread = t->id;
  if (t->last_parts) {
    call.analysis = compare_parts(*t->last_parts, *parts);
    call.analysis.previous = t->last_call;
  } else {
    call.analysis.breakdown = breakdown_of(*parts);
    for (const auto& p : parts->parts)
      call.analysis.prompt_chars += p.chars;
  }
  // Gap from the end of the previous call to the start of this one; it is negative when they
  // overlap. A previous call that started at 1000 and ran 300 ms, followed by this one at 1500,
  // gives 200.
  if (const auto prev = calls_.find(t->last_call); t->last_parts && prev != calls_.end()) {
    const Call& p = prev->second;
    const double end = static_cast<double>(p.started_at) + p.summary.timing.total_ms.value_or(0);
    call.analysis.gap_ms = static_cast<double>(call.started_at) - end;
  }
  t->last_call = call.id;
  t->last_parts = std::move(parts);
  t->calls.push_back(call.id);
  if (r.session) by_session_[*r.session] = t->id;

  // Later calls overwrite earlier ones, so every prefix points at its newest call.
  for (std::size_t j = 0; j < call.chain.size(); ++j)
    prefix_[call.chain[j]] = call.id;
  if (!call.chain.empty()) exact_[call.chain.back()].push_back(call.id);
  const std::uint64_t tid = t->id;
  order_.push_back(call.id);
  calls_[call.id] = std::move(call);
  while (calls_.size() > settings_.max_calls)
    drop_oldest_locked();
  return tid;
}

// order_ is a queue whose head is order_front_; ids already gone are skipped, and one call is
// dropped per call. Index entries are removed only if they still point at this call, and a thread
// losing its last call goes with its response and session links.
void ThreadIndex::drop_oldest_locked() {
  while (order_front_ < order_.size()) {
    const std::uint64_t id = order_[order_front_++];
    const auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    const Call& c = it->second;
    for (const std::uint64_t h : c.chain) {
      if (auto p = prefix_.find(h); p != prefix_.end() && p->second == id) prefix_.erase(p);
    }
    if (!c.chain.empty()) {
      if (auto e = exact_.find(c.chain.back()); e != exact_.end()) {
        std::erase(e->second, id);
        if (e->second.empty()) exact_.erase(e);
      }
    }
    if (auto t = threads_.find(c.thread); t != threads_.end()) {
      std::erase(t->second.calls, id);
      ++t->second.dropped;
      if (t->second.calls.empty()) {
        const std::uint64_t tid = t->first;
        threads_.erase(t);
        std::erase(thread_order_, tid);
        std::erase_if(by_response_, [&](const auto& kv) { return kv.second == tid; });
        std::erase_if(by_session_, [&](const auto& kv) { return kv.second == tid; });
      }
    }
    calls_.erase(it);
    break;
  }
  // The consumed head is erased only past 1024 entries and more than half the vector: with a head
  // at 1100 and a size of 2000, it is compacted.
  if (order_front_ > 1024 && order_front_ * 2 > order_.size()) {
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(order_front_));
    order_front_ = 0;
  }
}

// Flags a missed cache when the previous call left enough cacheable tokens, came within the cache
// lifetime, reported input tokens and reported no cache reads. With a minimum of 1024, 2000
// cacheable tokens, a gap of 30000 ms within the lifetime and no reads, the call is flagged.
void ThreadIndex::answer(Answer a) {
  std::lock_guard lock(mu_);
  const auto it = calls_.find(a.id);
  if (it == calls_.end()) return;
  Call& c = it->second;
  c.answered = true;
  c.summary = std::move(a.summary);
  c.text_hash = std::move(a.text_hash);
  c.call_ids = std::move(a.call_ids);
  if (a.response_id) by_response_[*a.response_id] = c.thread;
  // The flag: a prefix long enough to be cached, recent enough to be still
  // there, and no cache read reported.
  auto& an = c.analysis;
  const auto& u = c.summary.usage;
  const auto t = threads_.find(c.thread);
  const std::string dialect = t != threads_.end() ? t->second.dialect : std::string();
  // Without a min_cacheable callback or a known model, the minimum is 0 and the flag is never set.
  const std::uint64_t min = settings_.min_cacheable && c.summary.model
                                ? settings_.min_cacheable(*c.summary.model, dialect)
                                : 0;
  an.missed_cache = min > 0 && an.previous && an.cacheable_tokens >= min && an.gap_ms &&
                    *an.gap_ms <= settings_.cache_lifetime_ms && u.input_tokens &&
                    u.cache_read_tokens.value_or(0) == 0;
}

ThreadIndex::Answer ThreadIndex::answer_of(const Exchange& e) {
  Answer a;
  a.id = e.id;
  a.summary = e.summary();
  a.text_hash = text_hash(e.assembled.text);
  for (const auto& call : e.assembled.tool_calls)
    if (call.id) a.call_ids.push_back(*call.id);
  a.response_id = e.assembled.response_id;
  return a;
}

// Parts are rebuilt from the body only when none were stored and the body was kept whole. The
// session header is matched case-insensitively, and the last matching header wins. The lock is
// released between join and answer, because answer takes it itself.
std::optional<std::uint64_t> ThreadIndex::add(const Exchange& e) {
  Request r;
  r.id = e.id;
  r.started_at = e.started_at;
  r.route = e.route;
  r.parts = e.request_parts;
  if (r.parts.empty() && !e.request_body_truncated) r.parts = request_parts(e.request_body, e.path);
  std::optional<std::uint64_t> tid;
  {
    std::lock_guard lock(mu_);
    if (!settings_.session_header.empty()) {
      for (const auto& [name, value] : e.request_headers)
        if (lower(name) == lower(settings_.session_header)) r.session = value;
    }
    tid = join_locked(r);
  }
  if (tid) {
    Answer a = answer_of(e);
    a.summary.thread_id = tid;
    answer(std::move(a));
  }
  return tid;
}

// Partial when any call was dropped or a call is no longer held; first is the earliest start and
// last the latest end among held calls, and wall_ms is the span between them.
ThreadInfo ThreadIndex::info_locked(const Thread& t,
                                    const std::function<bool(std::uint64_t)>& held) const {
  ThreadInfo info;
  info.id = t.id;
  info.title = t.title;
  info.route = t.route;
  info.dialect = t.dialect;
  info.partial = t.dropped > 0;
  double first = 0;
  double last = 0;
  for (const std::uint64_t id : t.calls) {
    if (!held(id)) {
      info.partial = true;
      continue;
    }
    const auto it = calls_.find(id);
    if (it == calls_.end()) continue;
    const Call& c = it->second;
    info.calls.push_back(id);
    auto& tt = info.totals;
    const auto& u = c.summary.usage;
    ++tt.calls;
    tt.input_tokens += u.input_tokens.value_or(0);
    tt.output_tokens += c.summary.output_tokens.value_or(0);
    tt.cache_read_tokens += u.cache_read_tokens.value_or(0);
    tt.cache_write_tokens += u.cache_write_tokens.value_or(0);
    if (c.analysis.missed_cache) ++tt.missed_cache;
    const double start = static_cast<double>(c.started_at);
    const double end = start + c.summary.timing.total_ms.value_or(0);
    if (tt.calls == 1 || start < first) first = start;
    last = std::max(last, end);
  }
  info.totals.wall_ms = info.totals.calls > 0 ? last - first : 0;
  return info;
}

// Threads in creation order; a thread with none of its calls held is left out.
std::vector<ThreadInfo> ThreadIndex::list(const std::function<bool(std::uint64_t)>& held) const {
  std::lock_guard lock(mu_);
  std::vector<ThreadInfo> out;
  out.reserve(thread_order_.size());
  for (const std::uint64_t id : thread_order_) {
    const auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    ThreadInfo info = info_locked(it->second, held);
    if (!info.calls.empty()) out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::pair<ThreadInfo, std::vector<ThreadCall>>> ThreadIndex::get(
    std::uint64_t id, const std::function<bool(std::uint64_t)>& held) const {
  std::lock_guard lock(mu_);
  const auto it = threads_.find(id);
  if (it == threads_.end()) return std::nullopt;
  ThreadInfo info = info_locked(it->second, held);
  if (info.calls.empty()) return std::nullopt;
  std::vector<ThreadCall> calls;
  calls.reserve(info.calls.size());
  for (const std::uint64_t cid : info.calls) {
    // info.calls holds only ids found in calls_ under this same lock, so at() finds each one.
    const Call& c = calls_.at(cid);
    calls.push_back(ThreadCall{cid, c.summary, c.analysis});
  }
  return std::make_pair(std::move(info), std::move(calls));
}

}  // namespace vantora::store
