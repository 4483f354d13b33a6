#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/prices.hpp"
#include "store/exchange.hpp"

namespace vantora::app {

// What a headless run saw, for the table it prints at its end: the latest
// summary of every exchange, by id.
class RunTotals {
 public:
  // Keeps the newest summary of an exchange (a later one replaces it).
  void add(const store::Summary& s) { by_id_[s.id] = s; }

  std::size_t size() const { return by_id_.size(); }

  // Under a replay: how many requests no recorded exchange matched.
  void set_replay_misses(std::uint64_t misses) { replay_misses_ = misses; }

  // The figures the table shows.
  struct Figures {
    std::map<std::string, std::uint64_t> by_state;  // state name -> exchanges
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    std::optional<Cost> cost;   // absent when no exchange could be priced
    std::vector<double> ttfts;  // time to first token of each that has one, ascending
  };
  Figures figures(const PriceTable& prices) const;

  // The table: exchanges by state, replay misses (under a replay), tokens in and out, cost at
  // `prices`, time to first token (p50, p95 and max, nearest rank) and one line per failed or
  // cancelled exchange. Lines end with '\n'.
  std::string table(const PriceTable& prices) const;

 private:
  std::map<std::uint64_t, store::Summary> by_id_;
  std::optional<std::uint64_t> replay_misses_;  // absent: not a replay
};

// The value at percentile `p` (0-100) of `sorted` by nearest rank; `sorted`
// must not be empty.
double nearest_rank(const std::vector<double>& sorted, double p);

}  // namespace vantora::app
