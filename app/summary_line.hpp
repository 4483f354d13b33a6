#pragma once

#include <ctime>
#include <string>

#include "app/prices.hpp"
#include "store/exchange.hpp"

namespace vantora::app {

// One ended exchange as a line of aligned columns, for a terminal: local
// time of its start, method, path, status and state, model, time to first
// token, tokens per second, output tokens ("~" before an estimate) and cost
// at `prices`. An
// absent value shows as "-". `now` decides nothing but is the fallback time
// of a record without a start time.
std::string summary_line(const store::Summary& s, std::time_t now, const PriceTable& prices);

}  // namespace vantora::app
