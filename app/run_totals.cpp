/*
 * Builds the table a headless run prints at its end from the newest summary kept per exchange id.
 * figures walks that map once, counting exchanges by state name, summing tokens and cost, and
 * collecting the times to first token, which it sorts. table turns those figures, the optional
 * replay miss count and one line per errored or cancelled exchange into text. nearest_rank picks a
 * percentile from the sorted times.
 */
#include "app/run_totals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vantora::app {

double nearest_rank(const std::vector<double>& sorted, double p) {
  const auto n = static_cast<double>(sorted.size());
  // Nearest rank is the ceiling of p percent of n, counted from 1. For n = 10 and p = 95,
  // ceil(9.5) = 10 gives sorted[9]; for n = 3 and p = 50, ceil(1.5) = 2 gives sorted[1]. The clamp
  // turns p = 0 into rank 1 and p above 100 into rank n.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * n));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

RunTotals::Figures RunTotals::figures(const PriceTable& prices) const {
  Figures f;
  for (const auto& [id, s] : by_id_) {
    ++f.by_state[std::string(store::state_name(s.state))];
    f.tokens_in += s.usage.input_tokens.value_or(0);
    f.tokens_out += s.output_tokens.value_or(0);
    if (s.timing.ttft_ms) f.ttfts.push_back(*s.timing.ttft_ms);
    // Only priced exchanges add to the total, so cost stays absent when none could be priced. A
    // single estimated cost marks the whole sum as estimated.
    if (const auto c = summary_cost(s, prices)) {
      if (!f.cost) f.cost = Cost{};
      f.cost->usd += c->usd;
      f.cost->estimated = f.cost->estimated || c->estimated;
    }
  }
  // Ascending order lets nearest_rank index into the times directly and lets table take the
  // maximum from back().
  std::sort(f.ttfts.begin(), f.ttfts.end());
  return f;
}

std::string RunTotals::table(const PriceTable& prices) const {
  const Figures f = figures(prices);
  std::string failed;
  for (const auto& [id, s] : by_id_) {
    // Only the error and cancelled states count as failed.
    if (s.state == store::State::error || s.state == store::State::cancelled) {
      failed += "  #" + std::to_string(s.id) + " " + s.method + " " + s.path + " ";
      failed += s.status ? std::to_string(*s.status) : "-";
      failed += " ";
      failed += store::state_name(s.state);
      if (s.error) failed += ": " + *s.error;
      failed += '\n';
    }
  }
  std::string out = "vantora: " + std::to_string(by_id_.size()) +
                    (by_id_.size() == 1 ? " exchange" : " exchanges");
  for (const auto& [state, count] : f.by_state)
    out += ", " + std::to_string(count) + " " + state;
  out += '\n';
  if (replay_misses_) out += "  replay misses " + std::to_string(*replay_misses_) + '\n';
  out += "  tokens in " + std::to_string(f.tokens_in) + ", out " + std::to_string(f.tokens_out) +
         ", cost " + cost_text(f.cost) + '\n';
  // Skipped when no exchange reported a time, because nearest_rank needs a non-empty list.
  if (!f.ttfts.empty()) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "  time to first token p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
                  nearest_rank(f.ttfts, 50), nearest_rank(f.ttfts, 95), f.ttfts.back());
    out += buf;
  }
  if (!failed.empty()) out += "  failed:\n" + failed;
  return out;
}

}  // namespace vantora::app
