/*
 * Formats one store summary as a single line of aligned columns for a terminal. The text columns
 * are padded or cut by code point in column, and the numeric columns are right-aligned by right.
 * summary_line builds each field with "-" for an absent value, joins the fields with single spaces
 * after the time, and strips trailing blanks.
 */
#include "app/summary_line.hpp"

#include <cstdio>

#include <string_view>

namespace vantora::app {

namespace {

// Pads or cuts `s` to exactly `width` characters (code points); a cut ends
// with "…".
std::string column(std::string_view s, std::size_t width) {
  // Counts code points by skipping UTF-8 continuation bytes. cut keeps the byte offset where
  // character number width-1 begins, which leaves room for the ellipsis. For example, "abcdefghij"
  // at width 7 sets cut to 6 and returns "abcdef…", which is 7 characters.
  std::size_t chars = 0;
  std::size_t cut = s.size();  // where the last character that fits before "…" ends
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == width - 1) cut = i;
    ++chars;
  }
  if (chars <= width) return std::string(s) + std::string(width - chars, ' ');
  return std::string(s.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string right(const std::string& s, std::size_t width) {
  // Counts bytes, not code points, and never cuts, so a value wider than width shows whole and
  // pushes the later columns to the right.
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string ms_text(const std::optional<double>& ms) {
  if (!ms) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0fms", *ms);
  return buf;
}

}  // namespace

std::string summary_line(const store::Summary& s, std::time_t now, const PriceTable& prices) {
  // started_at is divided by 1000, so it is treated as milliseconds; a value of zero or less falls
  // back to now.
  std::time_t t = s.started_at > 0 ? static_cast<std::time_t>(s.started_at / 1000) : now;
  std::tm local{};
  localtime_r(&t, &local);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &local);

  std::string status = s.status ? std::to_string(*s.status) : "-";
  status += ' ';
  status += store::state_name(s.state);

  std::string rate = "-";
  if (s.tokens_per_sec) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f/s", *s.tokens_per_sec);
    rate = buf;
  }
  std::string tokens = "-";
  if (s.output_tokens) tokens = (s.tokens_estimated ? "~" : "") + std::to_string(*s.output_tokens);

  std::string line = when;
  line += "  ";
  line += column(s.method, 7);
  line += ' ';
  line += column(s.path, 40);
  line += ' ';
  line += column(status, 13);
  line += ' ';
  line += column(s.model.value_or("-"), 24);
  line += ' ';
  line += right(ms_text(s.timing.ttft_ms), 8);
  line += ' ';
  line += right(rate, 9);
  line += ' ';
  line += right(tokens, 7);
  line += ' ';
  line += right(cost_text(summary_cost(s, prices)), 9);
  // Removes the padding that a short last column would leave at the end of the line.
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

}  // namespace vantora::app
