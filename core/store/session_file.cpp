#include "store/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <simdjson.h>

namespace vantora::store {

namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

Error bad(std::string_view what) {
  return Error{std::string(kNotASession) + std::string(what)};
}

Error too_large(std::uint64_t max_bytes) {
  if (max_bytes % (1 << 20) == 0) {
    return bad("larger than " + std::to_string(max_bytes >> 20) + " MiB");
  }
  return bad("larger than " + std::to_string(max_bytes) + " bytes");
}

// The bytes of a session from some position on: all of a text held in
// memory, or a file pulled in chunks, of which only what is not yet consumed
// is kept.
class Input {
 public:
  explicit Input(std::string_view whole) : whole_(whole), in_memory_(true) {}
  Input(int fd, std::string path, std::uint64_t max_bytes)
      : fd_(fd), path_(std::move(path)), max_bytes_(max_bytes) {}

  // What is held from the current position on.
  std::string_view held() const {
    return in_memory_ ? whole_.substr(start_) : std::string_view(buf_).substr(start_);
  }

  // Reads up to `want` more bytes; false at the end of the input or on a
  // failure (see failure()).
  bool more(std::size_t want = kSessionChunkBytes) {
    if (in_memory_ || failure_) return false;
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n = 0;
    do {
      n = ::read(fd_, buf_.data() + old, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      buf_.resize(old);
      failure_ = Error{"Cannot read " + path_ + ": " + std::strerror(err)};
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    read_ += static_cast<std::uint64_t>(n);
    if (read_ > max_bytes_) {
      failure_ = too_large(max_bytes_);
      return false;
    }
    return n > 0;
  }

  // Moves the position n bytes on; what lies before it is let go.
  void consume(std::size_t n) {
    start_ += n;
    consumed_ += n;
  }

  // The offset in the whole input of held()[i].
  std::uint64_t offset(std::size_t i) const { return consumed_ + i; }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::string_view whole_;
  bool in_memory_ = false;
  int fd_ = -1;
  std::string path_;
  std::uint64_t max_bytes_ = 0;
  std::string buf_;
  std::size_t start_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t read_ = 0;
  std::optional<Error> failure_;
};

// Finds where one JSON value ends, following strings, escapes and nesting
// only: whatever else is wrong with the value is the parser's to find. Fed
// in pieces; keeps its state between them.
class ValueEnd {
 public:
  // Scans s from `from`; the index just past the value, or npos when s ends
  // first (feed the rest then, from where this left off).
  std::size_t feed(std::string_view s, std::size_t i) {
    if (!started_) {
      if (i >= s.size()) return npos;
      started_ = true;
      const char c = s[i];
      if (c == '"') {
        in_string_ = true;
        ++i;
      } else if (c == '{' || c == '[') {
        depth_ = 1;
        ++i;
      } else {
        scalar_ = true;
      }
    }
    if (scalar_) {
      for (; i < s.size(); ++i) {
        const char c = s[i];
        if (is_space(c) || c == ',' || c == ']' || c == '}') return i;
      }
      return npos;
    }
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        return i + 1;
      }
    }
    return npos;
  }

 private:
  std::uint64_t depth_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Moves i past white space, pulling more input as needed; false when the
// input ends first.
bool skip_space(Input& in, std::size_t& i) {
  for (;;) {
    const std::string_view h = in.held();
    while (i < h.size() && is_space(h[i]))
      ++i;
    if (i < h.size()) return true;
    if (!in.more()) return false;
  }
}

// The index just past the JSON value that starts at held()[i]; nothing when
// the input ends first.
std::optional<std::size_t> value_end(Input& in, std::size_t i) {
  ValueEnd scan;
  for (;;) {
    const std::string_view h = in.held();
    if (const std::size_t end = scan.feed(h, i); end != npos) return end;
    i = h.size();
    if (!in.more()) return std::nullopt;
  }
}

static_assert(kNewestSessionVersion == 2, "name the versions read below");
constexpr std::string_view kVersionsRead = "this program reads versions 1 and 2";

// The version named by a session's first bytes (`head`; `whole` when the
// input has no more), or why they do not start a session.
Result<std::uint64_t> head_version(std::string_view head, bool whole) {
  const Error not_a_start = bad("it does not begin with {\"vantora_session\": N, ...}");
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < head.size() && is_space(head[i]))
      ++i;
  };
  const auto expect = [&](std::string_view what) {
    skip();
    if (head.substr(i, what.size()) != what) return false;
    i += what.size();
    return true;
  };
  if (!expect("{") || !expect("\"vantora_session\"") || !expect(":")) return not_a_start;
  skip();
  const std::size_t start = i;
  while (i < head.size() && head[i] >= '0' && head[i] <= '9')
    ++i;
  if (i == head.size() && !whole) return not_a_start;  // the number may go on
  std::uint64_t version = 0;
  const bool delimited = i == head.size() || is_space(head[i]) || head[i] == ',' || head[i] == '}';
  const auto parsed = std::from_chars(head.data() + start, head.data() + i, version);
  if (i == start || !delimited || parsed.ec != std::errc{}) {
    return bad("vantora_session: expected a version number");
  }
  if (version == 0 || version > kNewestSessionVersion) {
    return bad("vantora_session: version " + std::to_string(version) + " is not supported (" +
               std::string(kVersionsRead) + ")");
  }
  return version;
}

// Hands one exchange over with the session's own id.
void hand_over(Exchange&& e, SessionRead& out, const ExchangeFn& each) {
  e.id = ++out.exchanges;
  each(std::move(e));
}

// The value of "exported_at": a non-negative integer or null.
std::optional<Error> read_exported_at(std::string_view value, SessionRead& out) {
  if (value == "null") return std::nullopt;
  std::uint64_t n = 0;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), n);
  if (parsed.ec != std::errc{} || parsed.ptr != value.data() + value.size()) {
    return bad("exported_at: expected a non-negative integer");
  }
  out.exported_at = n;
  return std::nullopt;
}

// Version 1: one JSON object. Its members are walked by hand; each element of
// "exchanges" is found by its bounds and parsed alone, then let go.
Result<SessionRead> read_v1(Input& in, const ExchangeFn& each) {
  SessionRead out;
  out.version = 1;
  ExchangeReader reader;
  const auto cut = [&]() -> Error {
    if (in.failure()) return *in.failure();
    return bad("it ends before its last exchange (cut short?)");
  };
  const auto unexpected = [&](std::size_t at, std::string_view wanted) {
    return bad("not valid JSON (" + std::string(wanted) + " expected at byte " +
               std::to_string(in.offset(at)) + ")");
  };
  std::size_t i = 0;
  if (!skip_space(in, i)) return cut();
  ++i;  // the opening brace, seen by the head check
  bool version_seen = false;
  bool exchanges_seen = false;
  for (;;) {
    if (!skip_space(in, i)) return cut();
    if (in.held()[i] != '"') return unexpected(i, "a member name");
    const auto key_end = value_end(in, i);
    if (!key_end) return cut();
    // Compared as written: a name spelt with escapes is not one of ours.
    const std::string key(in.held().substr(i + 1, *key_end - i - 2));
    i = *key_end;
    if (!skip_space(in, i)) return cut();
    if (in.held()[i] != ':') return unexpected(i, "':'");
    ++i;
    if (!skip_space(in, i)) return cut();
    if (key == "exchanges") {
      if (exchanges_seen) return bad("exchanges: given twice");
      exchanges_seen = true;
      if (in.held()[i] != '[') return bad("exchanges: expected an array");
      ++i;
      if (!skip_space(in, i)) return cut();
      if (in.held()[i] == ']') {
        ++i;
      } else {
        for (;;) {
          const auto end = value_end(in, i);
          if (!end) return cut();
          auto e = reader.read(in.held().substr(i, *end - i));
          if (!e) {
            return bad("exchange " + std::to_string(out.exchanges + 1) + ", " + e.error().message);
          }
          hand_over(std::move(e).value(), out, each);
          in.consume(*end);
          i = 0;
          if (!skip_space(in, i)) return cut();
          const char c = in.held()[i++];
          if (c == ']') break;
          if (c != ',') return unexpected(i - 1, "',' or ']'");
          if (!skip_space(in, i)) return cut();
        }
      }
    } else {
      const auto end = value_end(in, i);
      if (!end) return cut();
      const std::string_view value = in.held().substr(i, *end - i);
      if (key == "vantora_session") {
        if (version_seen) return bad("vantora_session: given twice");
        version_seen = true;
      } else if (key == "exported_at") {
        if (auto e = read_exported_at(value, out)) return *e;
      }
      in.consume(*end);
      i = 0;
    }
    if (!skip_space(in, i)) return cut();
    const char c = in.held()[i++];
    if (c == '}') break;
    if (c != ',') return unexpected(i - 1, "',' or '}'");
  }
  if (skip_space(in, i)) return unexpected(i, "nothing more");
  if (in.failure()) return *in.failure();
  return out;
}

// The header line of version 2: an object of simple members.
std::optional<Error> read_header(std::string_view line, SessionRead& out) {
  simdjson::padded_string padded(line);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  const auto invalid = [](simdjson::error_code e) {
    return bad(std::string("line 1: not valid JSON (") + simdjson::error_message(e) + ")");
  };
  if (auto e = parser.iterate(padded).get(doc)) return invalid(e);
  if (auto e = doc.get_object().get(obj)) return invalid(e);
  for (auto field : obj) {
    simdjson::ondemand::field fd;
    if (auto e = std::move(field).get(fd)) return invalid(e);
    std::string_view key;
    if (auto e = fd.unescaped_key().get(key)) return invalid(e);
    if (key != "exported_at") continue;  // the version was read by the head check
    std::string_view raw = fd.value().raw_json_token();
    while (!raw.empty() && is_space(raw.back()))
      raw.remove_suffix(1);
    if (auto e = read_exported_at(raw, out)) return e;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Version 2: a header line, then one exchange per line. A last line without
// its line break that holds no whole value is a recording cut off: the lines
// before it stand, and the result says so.
Result<SessionRead> read_v2(Input& in, const ExchangeFn& each) {
  SessionRead out;
  out.version = 2;
  ExchangeReader reader;
  for (std::uint64_t line_no = 1;; ++line_no) {
    std::size_t nl = npos;
    for (std::size_t from = 0;;) {
      const std::string_view h = in.held();
      nl = h.find('\n', from);
      if (nl != npos) break;
      from = h.size();
      if (!in.more()) break;
    }
    if (in.failure()) return *in.failure();
    const bool ended = nl != npos;
    const std::string_view line = trimmed(in.held().substr(0, ended ? nl : npos));
    const std::string at = "line " + std::to_string(line_no);
    ValueEnd scan;
    const std::size_t end = scan.feed(line, 0);
    if (line_no == 1) {
      if (end == npos) return bad("it ends before its first line does (cut short?)");
      if (end != line.size()) return bad(at + ": not valid JSON (text after the header)");
      if (auto e = read_header(line, out)) return *e;
    } else if (!line.empty()) {
      if (end == npos && !ended) {
        out.truncated = true;
        break;
      }
      if (end != line.size()) return bad(at + ": not valid JSON (not one whole object)");
      auto e = reader.read(line);
      if (!e) return bad(at + ", " + e.error().message);
      hand_over(std::move(e).value(), out, each);
    }
    if (!ended) break;
    in.consume(nl + 1);
  }
  return out;
}

Result<SessionRead> read_from(Input& in, std::string_view head, bool whole,
                              const ExchangeFn& each) {
  auto version = head_version(head, whole);
  if (!version) return version.error();
  return version.value() == 1 ? read_v1(in, each) : read_v2(in, each);
}

// Closes a descriptor when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SessionRead> read_session(std::string_view text, const ExchangeFn& each,
                                 std::uint64_t max_bytes) {
  if (text.size() > max_bytes) return too_large(max_bytes);
  Input in(text);
  return read_from(in, text.substr(0, kSessionHeadBytes), text.size() <= kSessionHeadBytes, each);
}

Result<SessionRead> read_session_file(const std::string& path, const ExchangeFn& each,
                                      std::uint64_t max_bytes) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Error{"Cannot read " + path + ": " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error{"Cannot read " + path + ": " + std::strerror(errno)};
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large(max_bytes);
  }
  Input in(file.fd, path, max_bytes);
  // The head alone first: nothing more is read unless it starts a session.
  while (in.held().size() < kSessionHeadBytes && in.more(kSessionHeadBytes - in.held().size())) {
  }
  if (in.failure()) return *in.failure();
  const std::string_view head = in.held();
  return read_from(in, head, head.size() < kSessionHeadBytes, each);
}

}  // namespace vantora::store
