#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "json/writer.hpp"
#include "result.hpp"

// The price table the page computes costs with. The page ships its own
// defaults; a table is stored only once the user has edited prices, and
// then replaces the defaults whole.
namespace vantora::app {

// Most entries a table may hold, and the longest model name, in bytes.
inline constexpr std::size_t kMaxPrices = 2000;
inline constexpr std::size_t kMaxModelName = 256;

// US dollars per million tokens for one model name (matched by the page:
// exact name, then longest prefix). A cache price that is absent means the
// provider lists none.
struct Price {
  std::string model;
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const Price&) const = default;
};

using PriceTable = std::vector<Price>;

// {"model":..,"input":..,"output":..,"cache_read":..|null,"cache_write":..|null}
void write_json(json::Writer& w, const Price& price);
void write_json(json::Writer& w, const PriceTable& table);

// An array of price objects. Every model is a non-empty string of at most
// kMaxModelName bytes, every price a finite non-negative number (cache
// prices may be null or absent); members not named above are ignored. The
// error names the first bad entry by its position (from 1).
Result<PriceTable> prices_from_json(const boost::json::value& v);

}  // namespace vantora::app

namespace vantora::store {
struct Summary;
struct ThreadSettings;
}  // namespace vantora::store

namespace vantora::app {

// The shipped default table and the month its prices were read off the
// providers' pages: ui/prices.json, packaged into the program, the same file
// the page reads.
const PriceTable& default_prices();
const std::string& prices_taken();

// The entry a model is priced by: its exact name (ASCII case ignored, spaces
// around it trimmed), then the longest entry its name starts with; a
// "provider/model" or "models/model" name is also looked up by its last
// part. Null when none fits.
const Price* price_for(std::string_view model, const PriceTable& table);

// What an exchange cost, in US dollars; `estimated` when a token count was
// estimated or the input count is missing.
struct Cost {
  double usd = 0;
  bool estimated = false;
  bool operator==(const Cost&) const = default;
};

// The cost of an exchange at the table's price for its model (reported,
// else requested): input less the cached tokens (Anthropic's Messages API
// counts those apart), cache reads and writes at their own prices (plain
// input where the provider lists none), output at the output price. Nothing
// for an unknown model or when no token was counted.
std::optional<Cost> summary_cost(const store::Summary& s, const PriceTable& table);

// What the exchange would have cost had the provider read `shared_tokens`
// of its prompt from its cache (when it reported fewer): those tokens move
// from cache writes, then plain input, to cache reads. Nothing where
// summary_cost gives nothing.
std::optional<Cost> reused_cost(const store::Summary& s, std::uint64_t shared_tokens,
                                const PriceTable& table);

// The fewest prompt tokens a provider caches for a model (of a dialect:
// "anthropic", "openai_chat", "responses", "gemini", "ollama"), as the
// providers document them; 0 when not known, so that nothing is flagged on
// a guess. Matched as price_for matches (exact, then longest prefix).
std::uint64_t min_cacheable_tokens(std::string_view model, std::string_view dialect);

// The settings of the thread index: the session header the user named in
// the configuration (none when absent) and the table above.
store::ThreadSettings thread_settings(const std::optional<std::string>& session_header);

// "$0.0123", "~$1.20" for an estimate, "<$0.0001", "$0", and "-" for no cost.
std::string cost_text(const std::optional<Cost>& cost);

}  // namespace vantora::app
