#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/canonical.hpp"
#include "proxy/stand_in.hpp"
#include "result.hpp"
#include "store/exchange.hpp"

// `vantora replay`: a recorded session served again in the upstream's place,
// a deterministic mock provider.
namespace vantora::app {

// What happens to a request that no recorded exchange matches.
enum class MissMode {
  strict,   // answered 404 with x-vantora-replay: miss, and counted
  forward,  // sent to the real upstream as usual (and recorded like any exchange)
};

struct ReplayOptions {
  // Recorded offsets are divided by this: 1 keeps the recorded timing, 2 is
  // twice as fast, 0 sends everything at once. Never negative.
  double speed = 1.0;
  MissMode miss = MissMode::strict;
  // JSON request body members left out of the comparison.
  std::vector<json::JsonPath> ignore;
};

// The header that marks an answer to a request nothing matched.
inline constexpr std::string_view kReplayMissHeader = "x-vantora-replay";
// The answer to a WebSocket upgrade, which is not served from a recording.
inline constexpr std::string_view kWebSocketNotReplayed =
    "WebSocket exchanges are not replayed yet";
// The API keys `run --replay` sets where unset, and their value.
inline constexpr std::string_view kReplayApiKey = "vantora-replay";

// Serves recorded exchanges in the upstream's place. A request matches a
// record on its method, its path (route prefix included), the origin of its
// x-upstream-base, its query without credentials and its body (JSON
// compared canonically, anything else byte for byte, through the hashes the
// record carries). Several records of one request are served in recorded
// order, the last one repeating. Refused records are never served. Safe to
// call from every worker at once.
class Replay final : public proxy::StandIn {
 public:
  // Reads the session file. The error is one line naming the file and why.
  static Result<std::shared_ptr<Replay>> load(const std::filesystem::path& file,
                                              ReplayOptions options);
  // Serves `exchanges` (ids as the session gives them).
  Replay(std::vector<store::Exchange> exchanges, ReplayOptions options);

  boost::asio::awaitable<std::optional<proxy::UpstreamResponse>> answer(
      const proxy::StandInRequest& request) override;

  // Requests answered as misses under MissMode::strict so far.
  std::uint64_t misses() const { return misses_.load(); }

  // The text of the answer to a request nothing matched: the method and
  // path, and the closest record with the first place it differs.
  std::string miss_message(const proxy::StandInRequest& request) const;

 private:
  // What a request is matched on besides its body.
  struct Key {
    std::string method;
    std::string path;
    std::string origin;  // of the x-upstream-base URL; empty when a route served it
    std::string query;   // without credential parameters
    std::string text() const;
  };
  struct Entry {
    Key key;
    std::optional<std::string> body_key;  // nothing: the body cannot be compared
    bool display_cut = false;             // request_body holds only the start of the body
  };
  // Records of one request, in recorded order, and how many were served.
  struct Group {
    std::vector<std::size_t> records;
    std::size_t served = 0;
  };

  std::optional<std::size_t> take(const std::string& key);
  proxy::UpstreamResponse serve(std::size_t index, const proxy::StandInRequest& request);

  ReplayOptions options_;
  std::vector<store::Exchange> records_;
  std::vector<Entry> entries_;  // one per record
  std::mutex mutex_;            // guards the groups' counters
  std::map<std::string, Group> groups_;
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<bool> told_rebuilt_{false};
};

}  // namespace vantora::app
