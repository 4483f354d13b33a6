#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "store/exchange.hpp"

// Reading session files: exchanges saved in their own JSON form, to be
// opened again. Two versions are read:
//   1: {"vantora_session": 1, "exported_at": N, "exchanges": [Exchange, ...]}
//   2: JSON Lines: a header line {"vantora_session": 2, ...}, then one
//      exchange object per line, appended as each exchange ends.
// Either is read in chunks and parsed one exchange at a time, so memory stays
// within about the file's size (what the caller keeps) plus the largest
// exchange, whatever the file holds.
namespace vantora::store {

// A session larger than this is refused before it is read.
inline constexpr std::uint64_t kMaxSessionBytes = 1ULL << 30;  // 1 GiB
// The newest session format read.
inline constexpr std::uint64_t kNewestSessionVersion = 2;
// The bytes checked before anything more is read: they must open a JSON
// object whose first member is "vantora_session".
inline constexpr std::size_t kSessionHeadBytes = 64;
// A file is read this many bytes at a time.
inline constexpr std::size_t kSessionChunkBytes = 1 << 20;

// What a whole read found besides its exchanges.
struct SessionRead {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> exported_at;  // absent when the file names none
  std::uint64_t exchanges = 0;               // how many were handed over
  // Version 2 only: the last line ended without its line break and did not
  // hold a whole exchange (a recording cut off); the lines before it were read.
  bool truncated = false;
};

// Receives each exchange read, in file order. Ids are the session's own:
// 1, 2, 3, ... in file order, whatever the file says, so that no opened
// record can be taken for a live one.
using ExchangeFn = std::function<void(Exchange&&)>;

// Reads a session from its text. Anything that is not a session file (bad
// start, bad JSON, a member of the wrong type, a newer version, cut short,
// over `max_bytes`) is an error of one line saying why, beginning with
// kNotASession; exchanges handed over before it are to be dropped then.
Result<SessionRead> read_session(std::string_view text, const ExchangeFn& each,
                                 std::uint64_t max_bytes = kMaxSessionBytes);

// The same for the file at `path`: its size and first kSessionHeadBytes are
// checked before the rest is read. A file that cannot be read gives
// "Cannot read PATH: reason".
Result<SessionRead> read_session_file(const std::string& path, const ExchangeFn& each,
                                      std::uint64_t max_bytes = kMaxSessionBytes);

// The start of every error about a file's content.
inline constexpr std::string_view kNotASession = "Not a Vantora session file: ";

}  // namespace vantora::store
