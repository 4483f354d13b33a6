#include "app/prices.hpp"

#include <cmath>

namespace vantora::app {

void write_json(json::Writer& w, const Price& price) {
  w.begin_object();
  w.member("model", price.model);
  w.member("input", price.input);
  w.member("output", price.output);
  w.key("cache_read");
  price.cache_read ? w.number(*price.cache_read) : w.null();
  w.key("cache_write");
  price.cache_write ? w.number(*price.cache_write) : w.null();
  w.end_object();
}

void write_json(json::Writer& w, const PriceTable& table) {
  w.begin_array();
  for (const auto& p : table)
    write_json(w, p);
  w.end_array();
}

namespace {

std::optional<double> price_value(const boost::json::value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.to_number<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

}  // namespace

Result<PriceTable> prices_from_json(const boost::json::value& v) {
  const auto* array = v.if_array();
  if (array == nullptr) return Error{"expected an array of prices"};
  if (array->size() > kMaxPrices) {
    return Error{"more than " + std::to_string(kMaxPrices) + " prices"};
  }
  PriceTable table;
  table.reserve(array->size());
  std::size_t position = 0;
  for (const auto& entry : *array) {
    ++position;
    const std::string where = "price " + std::to_string(position) + ": ";
    const auto* obj = entry.if_object();
    if (obj == nullptr) return Error{where + "expected an object"};
    Price price;
    const auto* model = obj->if_contains("model");
    if (model == nullptr || !model->is_string() || model->get_string().empty() ||
        model->get_string().size() > kMaxModelName) {
      return Error{where + "\"model\" must be a non-empty name of at most " +
                   std::to_string(kMaxModelName) + " bytes"};
    }
    price.model = std::string(model->get_string());
    for (auto [name, slot] :
         {std::pair{"input", &price.input}, std::pair{"output", &price.output}}) {
      const auto* member = obj->if_contains(name);
      auto value = member ? price_value(*member) : std::nullopt;
      if (!value) return Error{where + "\"" + name + "\" must be a non-negative number"};
      *slot = *value;
    }
    for (auto [name, slot] : {std::pair{"cache_read", &price.cache_read},
                              std::pair{"cache_write", &price.cache_write}}) {
      const auto* member = obj->if_contains(name);
      if (member == nullptr || member->is_null()) continue;
      auto value = price_value(*member);
      if (!value) return Error{where + "\"" + name + "\" must be a non-negative number or null"};
      *slot = *value;
    }
    table.push_back(std::move(price));
  }
  return table;
}

}  // namespace vantora::app
