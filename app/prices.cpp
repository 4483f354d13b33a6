/*
 * Reads, writes and applies model price tables. prices_from_json checks a JSON array into a
 * PriceTable, and write_json emits the same shape back with absent cache prices as null, so the
 * output parses again. The packaged table is parsed once on first use and shared by default_prices
 * and prices_taken. price_for picks a table entry for a model name; summary_cost turns an
 * exchange's token counts into dollars at that entry; reused_cost rewrites the counts as if more
 * of the prompt had come from cache and then prices them through summary_cost.
 * min_cacheable_tokens feeds the thread index settings, and cost_text formats a Cost.
 */
#include "app/prices.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/json/parse.hpp>

#include "embedded.hpp"
#include "log/log.hpp"
#include "store/exchange.hpp"
#include "store/threads.hpp"

namespace vantora::app {

void write_json(json::Writer& w, const Price& price) {
  w.begin_object();
  w.member("model", price.model);
  w.member("input", price.input);
  w.member("output", price.output);
  // Absent cache prices are written as null, which prices_from_json reads back as absent, so a
  // written table parses to an equal one.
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

// Accepts any JSON number, integer or floating, as a double; non-numbers, NaN, infinities and
// negatives give nothing, which the caller reports as an error.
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
  // The size limit is checked before any entry is read, so an oversized array fails without
  // building a partial table.
  if (array->size() > kMaxPrices) {
    return Error{"more than " + std::to_string(kMaxPrices) + " prices"};
  }
  PriceTable table;
  table.reserve(array->size());
  std::size_t position = 0;
  for (const auto& entry : *array) {
    // Positions count from 1, so errors in the first entry start with "price 1: ".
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
    // input and output are required; each slot points into price, so the loop fills those members
    // directly and returns at the first bad one.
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
      // A missing or null cache price leaves the optional empty, meaning the provider lists none;
      // any other non-number is an error.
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

namespace vantora::embedded {
extern const EmbeddedFile prices_json[];
extern const std::size_t prices_json_count;
}  // namespace vantora::embedded

namespace vantora::app {

namespace {

struct Shipped {
  PriceTable table;
  std::string taken;
};

// Read once; the file is part of the program, so a fault in it is the
// build's, and the tests read it too.
const Shipped& shipped() {
  // A function-local static, so the parse runs once on the first call and later calls share its
  // result.
  static const Shipped s = [] {
    Shipped out;
    boost::system::error_code ec;
    // Only the first embedded file is read; it must be an object holding a "prices" array and a
    // "taken" string.
    const auto v = boost::json::parse(embedded::prices_json[0].bytes(), ec);
    const auto* obj = ec ? nullptr : v.if_object();
    const auto* prices = obj ? obj->if_contains("prices") : nullptr;
    const auto* taken = obj ? obj->if_contains("taken") : nullptr;
    auto table = prices ? prices_from_json(*prices) : Result<PriceTable>(Error{"no prices"});
    // On any fault the empty table and empty month are kept, so default_prices has no entries and
    // price_for on it always returns null.
    if (!table || taken == nullptr || !taken->is_string()) {
      log::get("app").error("the packaged prices.json is not a price table");
      return out;
    }
    out.table = std::move(table).value();
    out.taken = std::string(taken->get_string());
    return out;
  }();
  return s;
}

// Trims only spaces and tabs and lowers only ASCII letters; other bytes pass through unchanged.
std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Anthropic's Messages API counts cached tokens apart from input_tokens;
// OpenAI and Gemini count them inside it.
bool cache_counted_apart(std::string_view path) {
  // "/v1/messages" and "/v1/messages?beta=true" count apart, while "/v1/messages/count_tokens"
  // does not: after is "/count_tokens", and the recursive search finds no further "/messages". The
  // 9 skipped is the length of "/messages".
  const auto at = path.find("/messages");
  if (at == std::string_view::npos) return false;
  const std::string_view after = path.substr(at + 9);
  return after.empty() || after.front() == '?' || after.front() == '#' ||
         cache_counted_apart(after);
}

}  // namespace

const PriceTable& default_prices() {
  return shipped().table;
}

const std::string& prices_taken() {
  return shipped().taken;
}

const Price* price_for(std::string_view model, const PriceTable& table) {
  // Both sides go through lower_trimmed, so " GPT-4o " matches an entry "gpt-4o".
  const std::string name = lower_trimmed(model);
  if (name.empty()) return nullptr;
  std::vector<std::string> names{name};
  // The last part is added only when non-empty, so "openai/" is looked up by its full name alone.
  if (const auto slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size())
    names.push_back(name.substr(slash + 1));
  // Exact matches are tried for the full name before the last part, and any exact match wins over
  // every prefix match.
  for (const auto& n : names)
    for (const auto& p : table)
      if (lower_trimmed(p.model) == n) return &p;
  // Then the longest entry either name starts with: for "openai/gpt-4o-mini-x" with entries
  // "gpt-4o" and "gpt-4o-mini", the last part starts with both and "gpt-4o-mini" wins by length.
  // On equal lengths the first found is kept; empty entries never match.
  const Price* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& n : names) {
    for (const auto& p : table) {
      const std::string key = lower_trimmed(p.model);
      if (!key.empty() && key.size() > best_len && n.starts_with(key)) {
        best = &p;
        best_len = key.size();
      }
    }
  }
  return best;
}

std::optional<Cost> summary_cost(const store::Summary& s, const PriceTable& table) {
  if (!s.model) return std::nullopt;
  const Price* price = price_for(*s.model, table);
  if (price == nullptr) return std::nullopt;
  const auto& u = s.usage;
  std::optional<double> output;
  bool estimated = false;
  // Reported output tokens are preferred; the summary's own count is the fallback and brings its
  // estimated flag.
  if (u.output_tokens) {
    output = static_cast<double>(*u.output_tokens);
  } else if (s.output_tokens) {
    output = static_cast<double>(*s.output_tokens);
    estimated = s.tokens_estimated;
  }
  const bool has_input = u.input_tokens.has_value();
  // Nothing when neither input nor output was counted; a missing input alone still prices the
  // output, marked estimated.
  if (!has_input && !output) return std::nullopt;
  const auto n = [](const std::optional<std::uint64_t>& v) {
    return v ? static_cast<double>(*v) : 0.0;
  };
  const double cache_read = n(u.cache_read_tokens);
  const double cache_write = n(u.cache_write_tokens);
  double plain = n(u.input_tokens);
  // Outside Anthropic's Messages API input_tokens already includes cached tokens, so they are
  // taken out, clamped at zero. Example: input 1000, cache reads 600, no writes gives 400 plain;
  // at $3 input, $0.30 reads and $15 output with 200 output tokens, (400×3 + 600×0.3 + 200×15) /
  // 1e6 = $0.00438.
  if (!cache_counted_apart(s.path)) plain = std::max(0.0, plain - cache_read - cache_write);
  // A cache price the table leaves absent falls back to the input price.
  const double read_price = price->cache_read.value_or(price->input);
  const double write_price = price->cache_write.value_or(price->input);
  // Table prices are per million tokens, hence the division by 1e6.
  const double usd = (plain * price->input + cache_read * read_price + cache_write * write_price +
                      output.value_or(0) * price->output) /
                     1e6;
  return Cost{usd, estimated || !has_input};
}

std::optional<Cost> reused_cost(const store::Summary& s, std::uint64_t shared_tokens,
                                const PriceTable& table) {
  store::Summary reused = s;
  auto& u = reused.usage;
  const std::uint64_t read = u.cache_read_tokens.value_or(0);
  // Counts change only when input was reported and shared_tokens exceed the reported reads;
  // otherwise the summary is priced as it is.
  if (u.input_tokens && shared_tokens > read) {
    const std::uint64_t write = u.cache_write_tokens.value_or(0);
    std::uint64_t plain = *u.input_tokens;
    const bool apart = cache_counted_apart(s.path);
    if (!apart) plain -= std::min(plain, read + write);
    // Not counted apart: input 1000, reads 200, writes 300, shared 900 gives plain 500 and more =
    // min(700, 800) = 700, taken as all 300 writes then 400 plain; reads become 900, writes 0,
    // input stays 1000, and summary_cost then finds 100 plain. Counted apart with input 500, input
    // drops to 100 instead.
    std::uint64_t more = std::min(shared_tokens - read, write + plain);
    const std::uint64_t from_write = std::min(more, write);
    const std::uint64_t from_plain = more - from_write;
    u.cache_read_tokens = read + more;
    // An absent write count stays absent; write was 0 then, so from_write is 0 as well.
    if (u.cache_write_tokens) u.cache_write_tokens = write - from_write;
    // Counted apart, input_tokens is the plain input alone; else it holds
    // the cached tokens too and stays as it was.
    if (apart) u.input_tokens = *u.input_tokens - from_plain;
  }
  return summary_cost(reused, table);
}

namespace {

struct MinCacheable {
  std::string_view model;  // a name or the start of names
  std::uint64_t tokens;
};

// The providers' documented minimum cacheable prompts.
constexpr MinCacheable kMinCacheable[] = {
    // Anthropic: cached only up to a cache_control breakpoint.
    {"claude-opus-4-5", 4096},
    {"claude-haiku-4-5", 4096},
    {"claude-opus-4", 1024},
    {"claude-sonnet-4", 1024},
    {"claude-3-7-sonnet", 1024},
    {"claude-3-5-sonnet", 1024},
    {"claude-3-opus", 1024},
    {"claude-3-5-haiku", 2048},
    {"claude-3-haiku", 2048},
    // OpenAI: automatic from 1,024 tokens.
    {"gpt-4o", 1024},
    {"gpt-4.1", 1024},
    {"gpt-5", 1024},
    {"o1", 1024},
    {"o3", 1024},
    {"o4-mini", 1024},
    // Gemini's implicit caching.
    {"gemini-2.5-flash", 1024},
    {"gemini-2.5-pro", 4096},
};

}  // namespace

std::uint64_t min_cacheable_tokens(std::string_view model, std::string_view dialect) {
  // The ollama dialect gets 0 whatever the model.
  if (dialect == "ollama") return 0;
  std::string name = lower_trimmed(model);
  // Only the text after the last slash is matched, so "anthropic/claude-3-haiku" looks up
  // "claude-3-haiku".
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::uint64_t best = 0;
  std::size_t best_len = 0;
  // Longest prefix wins: "claude-opus-4-5-x" starts with both "claude-opus-4" and
  // "claude-opus-4-5" and takes 4096 from the longer; an exact name is its own longest prefix.
  for (const auto& m : kMinCacheable) {
    if (name.starts_with(m.model) && m.model.size() > best_len) {
      best = m.tokens;
      best_len = m.model.size();
    }
  }
  return best;
}

store::ThreadSettings thread_settings(const std::optional<std::string>& session_header) {
  store::ThreadSettings s;
  s.session_header = session_header.value_or("");
  // The settings carry min_cacheable_tokens itself, as a plain function pointer.
  s.min_cacheable = &min_cacheable_tokens;
  return s;
}

std::string cost_text(const std::optional<Cost>& cost) {
  if (!cost) return "-";
  char buf[32];
  // For example 0.00438 prints as "$0.0044", 12.3 as "$12.30", and an estimated 0.00002 as
  // "~<$0.0001".
  if (cost->usd == 0) {
    std::snprintf(buf, sizeof buf, "$0");
  } else if (cost->usd < 0.0001) {
    std::snprintf(buf, sizeof buf, "<$0.0001");
  } else if (cost->usd < 1) {
    std::snprintf(buf, sizeof buf, "$%.4f", cost->usd);
  } else {
    std::snprintf(buf, sizeof buf, "$%.2f", cost->usd);
  }
  return (cost->estimated ? "~" : "") + std::string(buf);
}

}  // namespace vantora::app
