/*
 * Reads prices from the config file, or the defaults when it has none, then streams a session file
 * once. Each exchange becomes a Row with its summary, cost and cut parts, and is added to the
 * RunTotals at the same time. The output is either a JSON object (rows, totals,
 * time-to-first-token percentiles and max) or a fixed-width table followed by the totals table, a
 * note for each cut record and a notice for a cut-off file. Returns 2 when the file cannot be
 * read, otherwise 0.
 */
#include "app/report.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "app/config_file.hpp"
#include "app/prices.hpp"
#include "app/run_totals.hpp"
#include "json/writer.hpp"
#include "store/session_file.hpp"

namespace vantora::app {

namespace {

// What a row shows of one exchange; the exchanges themselves are not kept.
struct Row {
  store::Summary summary;
  std::optional<Cost> cost;
  // The entries point to string literals, so they outlive the exchange they came from.
  std::vector<const char*> cut;  // what a limit cut in the record, by name; empty: nothing
};

// What a limit cut in what the record keeps: "request_body" (its display
// text), "frames" (raw events dropped), "assembled" (text only counted),
// "body_chunks" (the recorded body ends early).
std::vector<const char*> cut_parts(const store::Exchange& e) {
  std::vector<const char*> out;
  if (e.request_body_truncated) out.push_back("request_body");
  if (e.frames_dropped > 0) out.push_back("frames");
  if (e.assembled.cut_chars > 0) out.push_back("assembled");
  if (e.body_chunks_cut) out.push_back("body_chunks");
  return out;
}

std::string ms(const std::optional<double>& v) {
  if (!v) return "-";
  char buf[32];
  // Rounded to whole milliseconds: 412.6 gives "413ms"; absent values show "-".
  std::snprintf(buf, sizeof buf, "%.0fms", *v);
  return buf;
}

std::string pad(std::string s, std::size_t width, bool right = false) {
  // Never shortens: a longer value overflows its column and pushes later columns right.
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

void write_row(json::Writer& w, const Row& r) {
  const auto& s = r.summary;
  w.begin_object();
  w.member("id", s.id);
  w.member("started_at", s.started_at);
  w.member("method", s.method);
  w.member("route", s.route);
  w.member("path", s.path);
  w.member("model", s.model);
  w.key("status");
  w.number(s.status);
  w.member("state", store::state_name(s.state));
  w.key("ttft_ms");
  w.number(s.timing.ttft_ms);
  w.key("total_ms");
  w.number(s.timing.total_ms);
  w.key("output_tokens");
  w.number(s.output_tokens);
  w.member("tokens_estimated", s.tokens_estimated);
  w.key("tokens_per_sec");
  w.number(s.tokens_per_sec);
  w.key("cost_usd");
  // Null when no price applies to the exchange.
  r.cost ? w.number(r.cost->usd) : w.null();
  w.member("cost_estimated", r.cost && r.cost->estimated);
  w.member("cut", !r.cut.empty());
  w.key("cut_parts");
  w.begin_array();
  for (const char* part : r.cut)
    w.string(part);
  w.end_array();
  w.end_object();
}

}  // namespace

int report(const ReportOptions& options) {
  auto loaded = read_config(options.config, std::chrono::system_clock::now());
  const PriceTable prices = loaded.prices ? std::move(*loaded.prices) : default_prices();

  std::vector<Row> rows;
  RunTotals totals;
  // Only the summary, cost and cut list are kept per exchange, and totals are added as each one is
  // read.
  auto read = store::read_session_file(options.file, [&](store::Exchange&& e) {
    Row r;
    r.summary = e.summary();
    r.cost = summary_cost(r.summary, prices);
    r.cut = cut_parts(e);
    totals.add(r.summary);
    rows.push_back(std::move(r));
  });
  if (!read) {
    std::fprintf(stderr, "vantora: %s: %s\n", options.file.c_str(), read.error().message.c_str());
    // Exit code 2 is for an unreadable file; a file cut off at its end still counts as read and is
    // flagged in the output.
    return 2;
  }

  const RunTotals::Figures f = totals.figures(prices);
  const auto& ttfts = f.ttfts;

  std::string out;
  if (options.json) {
    json::Writer w(out);
    w.begin_object();
    w.key("exchanges");
    w.begin_array();
    for (const auto& r : rows)
      write_row(w, r);
    w.end_array();
    w.key("totals");
    w.begin_object();
    w.member("exchanges", static_cast<std::uint64_t>(rows.size()));
    w.member("input_tokens", f.tokens_in);
    w.member("output_tokens", f.tokens_out);
    w.key("cost_usd");
    f.cost ? w.number(f.cost->usd) : w.null();
    w.member("cost_estimated", f.cost && f.cost->estimated);
    w.member("truncated", read->truncated);
    w.key("by_state");
    w.begin_object();
    for (const auto& [state, count] : f.by_state)
      w.member(state, count);
    w.end_object();
    w.end_object();
    w.key("ttft_ms");
    w.begin_object();
    for (const auto& [name, p] : {std::pair{"p50", 50.0}, std::pair{"p95", 95.0}}) {
      w.key(name);
      // Each percentile uses the nearest-rank method and is null when no exchange has a
      // first-token time.
      ttfts.empty() ? w.null() : w.number(nearest_rank(ttfts, p));
    }
    w.key("max");
    // The last entry is reported as the maximum.
    ttfts.empty() ? w.null() : w.number(ttfts.back());
    w.end_object();
    w.end_object();
    out += '\n';
  } else {
    out +=
        "    id  start     method  route       model                    status state      "
        "    ttft    total  tokens    tok/s      cost\n";
    for (const auto& r : rows) {
      const auto& s = r.summary;
      // started_at is in milliseconds, so dividing by 1000 gives seconds for the local HH:MM:SS
      // column.
      std::time_t t = static_cast<std::time_t>(s.started_at / 1000);
      std::tm local{};
      localtime_r(&t, &local);
      char when[16];
      std::strftime(when, sizeof when, "%H:%M:%S", &local);
      char rate[32] = "-";
      if (s.tokens_per_sec) std::snprintf(rate, sizeof rate, "%.1f", *s.tokens_per_sec);
      std::string tokens = "-";
      if (s.output_tokens)
        tokens = (s.tokens_estimated ? "~" : "") + std::to_string(*s.output_tokens);
      std::string state(store::state_name(s.state));
      // The " (cut)" suffix can make the state wider than its 10-column pad.
      if (!r.cut.empty()) state += " (cut)";
      out += pad(std::to_string(s.id), 6, true) + "  " + when + "  " + pad(s.method, 7) + " " +
             pad(s.route.value_or("-"), 11) + " " + pad(s.model.value_or("-"), 24) + " " +
             pad(s.status ? std::to_string(*s.status) : "-", 6) + " " + pad(state, 10) + " " +
             pad(ms(s.timing.ttft_ms), 7, true) + " " + pad(ms(s.timing.total_ms), 8, true) + " " +
             pad(tokens, 7, true) + " " + pad(rate, 8, true) + " " +
             pad(cost_text(r.cost), 9, true) + "\n";
    }
    out += totals.table(prices);
    // After the totals, each cut record is listed with the parts a limit cut.
    for (const auto& r : rows) {
      if (r.cut.empty()) continue;
      out += "  #" + std::to_string(r.summary.id) + " cut by a limit:";
      for (const char* part : r.cut)
        out += std::string(" ") + part;
      out += "\n";
    }
    if (read->truncated)
      out += "  the file ends in a cut-off line: what was whole before it is shown\n";
  }
  // The whole report is built first and written in a single call.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace vantora::app
