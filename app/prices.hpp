#pragma once

#include <cstddef>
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
