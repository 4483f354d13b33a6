#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "store/exchange.hpp"
#include "store/session_file.hpp"
#include "store/store.hpp"

// Captures that leave the window: the session file (exchanges in their own
// JSON form, to be opened again) and where exports read their exchanges
// from, the live store or an opened session.
namespace vantora::app {

// The session file format this program writes (it reads every version up to
// store::kNewestSessionVersion).
inline constexpr std::uint64_t kSessionVersion = 2;

// A saved session opened next to the live capture. Read-only once opened.
struct OpenedSession {
  std::string name;                        // shown in the page's switch: the file name
  std::vector<store::Exchange> exchanges;  // as saved, in file order, with ids 1, 2, 3, ...
  bool truncated = false;                  // the file's last line was cut off and left out
  // The threads its exchanges form, grouped once when it is opened (each
  // exchange's thread_id is set from it). Null until then.
  std::shared_ptr<store::ThreadIndex> threads = nullptr;
};

// Receives exported text piece by piece, in order.
using WriteBytes = std::function<void(std::string_view)>;

// Where exports and the commands that show one exchange take it from: the
// live store or the opened session (null when none is open).
struct Source {
  const store::Store* live = nullptr;           // used when `session` is false
  std::shared_ptr<const OpenedSession> opened;  // used when `session` is true
  bool session = false;

  // Calls f once per exchange: every one held (oldest first), or exactly
  // those of `ids`, in that order. An id the source does not hold is an
  // error, reported before anything is passed to f. Live exchanges are
  // copied one at a time, so no more than one copy is held at once.
  Result<std::monostate> for_each(const std::optional<std::vector<std::uint64_t>>& ids,
                                  const std::function<void(const store::Exchange&)>& f) const;

  // One exchange, or an error naming the id.
  Result<store::Exchange> get(std::uint64_t id) const;
};

// Writes a session file of version 2 to `sink`: the header line
// {"vantora_session":2,"exported_at":..,"generator":..}, then one exchange
// per line, one exchange at a time, never holding more than one exchange's
// text (and at most about kFlushBytes of it) in memory.
Result<std::monostate> write_session(const Source& source,
                                     const std::optional<std::vector<std::uint64_t>>& ids,
                                     std::uint64_t exported_at, const WriteBytes& sink);

// Reads a session file's text (see store::read_session). Anything that is
// not a session file (wrong or missing version, bad JSON, a member of the
// wrong type, a limit exceeded) is an error saying why; nothing is kept then.
// The exchanges get the session's own ids, 1, 2, 3, ... in file order.
Result<std::vector<store::Exchange>> read_session(std::string_view text);

// Reads the file at `path` (at most kMaxSessionBytes) as a session, in
// chunks, one exchange at a time.
Result<OpenedSession> read_session_file(const std::string& path);

// What a session file names as its writer: "vantora VERSION".
std::string generator();

// Wall-clock milliseconds since the Unix epoch.
std::uint64_t now_ms();

// Exported text pieces are handed to the sink when they reach this size.
inline constexpr std::size_t kFlushBytes = 1 << 20;

// Hands `buf` to the sink and empties it once it holds kFlushBytes or more.
inline void flush_if_full(std::string& buf, const WriteBytes& sink) {
  if (buf.size() < kFlushBytes) return;
  sink(buf);
  buf.clear();
}

}  // namespace vantora::app
