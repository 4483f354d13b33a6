#include "config_file.hpp"

#include "app/atomic_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace vantora::app {

namespace {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a close may report a failed write).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A whole file, or the error number that stopped the read.
struct ReadOutcome {
  std::string text;
  int error = 0;
};

ReadOutcome read_whole_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, errno};
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, errno};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return {std::move(text), 0};
}

// "20261214T133049Z": the UTC time, second resolution.
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Most names tried when the set-aside name is taken ("-2", "-3", ...).
constexpr int kSetAsideAttempts = 100;

// Moves the unusable file to its set-aside name, never over an existing file.
Result<std::monostate> set_aside(UnusableConfig& unusable) {
  const auto base = unusable.set_aside;
  for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
    auto target = base;
    if (attempt > 1) {
      target += '-';
      target += std::to_string(attempt);
    }
    if (::renameat2(AT_FDCWD, unusable.file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      unusable.set_aside = target;
      unusable.moved = true;
      log::get("app").info("set the unusable configuration file {} aside as {}",
                           unusable.file.string(), target.string());
      return std::monostate{};
    }
    if (errno == EEXIST) continue;
    // Gone already (the user removed it): there is nothing left to keep.
    if (errno == ENOENT) {
      unusable.moved = true;
      return std::monostate{};
    }
    return Error{"could not set aside " + unusable.file.string() + ": " + os_error_text(errno)};
  }
  return Error{"could not set aside " + unusable.file.string() + ": " + os_error_text(EEXIST)};
}

// The "prices" member of a configuration text that parse_config accepted:
// nothing when absent, an error when it is not a price table.
Result<std::optional<PriceTable>> read_prices(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* obj = v.if_object();
  if (ec || obj == nullptr) return std::optional<PriceTable>();  // parse_config read it otherwise
  const auto* member = obj->if_contains("prices");
  if (member == nullptr || member->is_null()) return std::optional<PriceTable>();
  auto table = prices_from_json(*member);
  if (!table) return Error{"invalid value for \"prices\": " + table.error().message};
  return std::optional<PriceTable>(std::move(table).value());
}

// The "otlp" member, read as read_prices reads "prices".
Result<std::optional<otlp::Settings>> read_otlp(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* obj = v.if_object();
  if (ec || obj == nullptr) return std::optional<otlp::Settings>();
  const auto* member = obj->if_contains("otlp");
  if (member == nullptr || member->is_null()) return std::optional<otlp::Settings>();
  auto settings = otlp::settings_from_json(*member);
  if (!settings) return settings.error();
  return std::optional<otlp::Settings>(std::move(settings).value());
}

// The "thread_header" member: a header name, or nothing when absent or null.
Result<std::optional<std::string>> read_thread_header(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* obj = v.if_object();
  if (ec || obj == nullptr) return std::optional<std::string>();
  const auto* member = obj->if_contains("thread_header");
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  const auto* name = member->if_string();
  if (name == nullptr || name->empty() || name->size() > 256 ||
      std::string_view(*name).find_first_of(" \t\r\n:") != std::string_view::npos) {
    return Error{"invalid value for \"thread_header\": expected a header name"};
  }
  return std::optional<std::string>(std::string(*name));
}

// The "window" member of a configuration text that parse_config accepted:
// nothing when absent, an error when it is not a layout.
Result<std::optional<boost::json::object>> read_window(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  const auto* obj = v.if_object();
  if (ec || obj == nullptr) return std::optional<boost::json::object>();
  const auto* member = obj->if_contains("window");
  if (member == nullptr || member->is_null()) return std::optional<boost::json::object>();
  auto layout = window_from_json(*member);
  if (!layout) return Error{"invalid value for \"window\": " + layout.error().message};
  return std::optional<boost::json::object>(std::move(layout).value());
}

// Splices `wrapper`, an indented object of one member, into `text` before
// its closing brace, so that the member's lines carry a member's indentation.
void splice_member(std::string& text, const std::string& wrapper) {
  const std::string_view member =
      std::string_view(wrapper).substr(2, wrapper.size() - 4);  // without "{\n" and "\n}"
  text.resize(text.size() - 2);                                 // without "\n}"
  text += ",\n";
  text += member;
  text += "\n}";
}

// The file's text: the configuration's own members as they always were,
// then "prices" when there is a table, "window" when there is a layout and
// the "otlp" member kept from the file, indented the same way.
std::string config_text(const proxy::ProxyConfig& config, const std::optional<PriceTable>& prices,
                        const std::optional<boost::json::object>& window,
                        const std::optional<boost::json::value>& otlp,
                        const std::optional<boost::json::value>& thread_header) {
  std::string text = proxy::to_json(config, /*indented=*/true);
  if (prices) {
    std::string wrapper;
    json::Writer w(wrapper, /*indented=*/true);
    w.begin_object();
    w.key("prices");
    write_json(w, *prices);
    w.end_object();
    splice_member(text, wrapper);
  }
  if (window) {
    // A layout is a few numbers: one line is as readable as an indented one.
    splice_member(text, "{\n  \"window\": " + boost::json::serialize(*window) + "\n}");
  }
  if (otlp) {
    std::string wrapper;
    json::Writer w(wrapper, /*indented=*/true);
    w.begin_object();
    w.key("otlp");
    w.value(*otlp);
    w.end_object();
    splice_member(text, wrapper);
  }
  if (thread_header) {
    splice_member(text,
                  "{\n  \"thread_header\": " + boost::json::serialize(*thread_header) + "\n}");
  }
  return text;
}

// The configuration in use while there is no file. VANTORA_DEFAULT_PORT moves
// its port (1-65535), so that a second instance, such as a test run, never
// meets the user's own Vantora on 8787; any other value is ignored with a
// warning.
proxy::ProxyConfig first_run_defaults() {
  auto config = proxy::ProxyConfig::defaults();
  const char* text = std::getenv("VANTORA_DEFAULT_PORT");
  if (text == nullptr) return config;
  const std::string_view v(text);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size() || port == 0 || port > 65535) {
    log::get("app").warn("VANTORA_DEFAULT_PORT is not a port from 1 to 65535 ({}): using {}", v,
                         config.port);
    return config;
  }
  config.port = static_cast<std::uint16_t>(port);
  return config;
}

// The "otlp" member of the file about to be replaced, kept as it is: only
// the file sets it, and a save from the window must not lose it.
std::optional<boost::json::value> kept_otlp(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (read.error != 0) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(read.text, ec);
  const auto* obj = v.if_object();
  if (ec || obj == nullptr) return std::nullopt;
  const auto* member = obj->if_contains("otlp");
  if (member == nullptr || member->is_null() || !otlp::settings_from_json(*member)) {
    return std::nullopt;
  }
  return *member;
}

// The "thread_header" member of the file about to be replaced, kept as it is.
std::optional<boost::json::value> kept_thread_header(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (read.error != 0) return std::nullopt;
  auto header = read_thread_header(read.text);
  if (!header || !header.value()) return std::nullopt;
  return boost::json::value(*header.value());
}

}  // namespace

Result<boost::json::object> window_from_json(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (obj == nullptr) return Error{"expected an object"};
  for (const auto& [key, value] : *obj) {
    if (key == "split") {
      if (!value.is_number()) return Error{"\"split\" must be a number"};
      const double split = value.to_number<double>();
      if (!(split >= kMinSplit && split <= kMaxSplit))
        return Error{"\"split\" must be from 0.1 to 0.9"};
    } else if (key == "columns") {
      const auto* columns = value.if_object();
      if (columns == nullptr) return Error{"\"columns\" must be an object"};
      if (columns->size() > kMaxColumns) return Error{"\"columns\" holds too many widths"};
      for (const auto& [name, width] : *columns) {
        if (!width.is_number() || !(width.to_number<double>() >= kMinColumnPx &&
                                    width.to_number<double>() <= kMaxColumnPx))
          return Error{"the width of column \"" + std::string(name) +
                       "\" must be a number from 16 to 2000"};
      }
    } else {
      return Error{"unknown member \"" + std::string(key) + "\""};
    }
  }
  return *obj;
}

LoadedConfig read_config(const std::filesystem::path& path,
                         std::chrono::system_clock::time_point now) {
  auto unusable = [&](std::string reason) {
    auto aside = path;
    aside += ".unusable-" + utc_stamp(now);
    log::get("app").warn(
        "could not use the configuration file {} ({}): the defaults are in use, and the next "
        "save sets the file aside as {}",
        path.string(), reason, aside.string());
    return LoadedConfig{first_run_defaults(),
                        UnusableConfig{path, std::move(aside), std::move(reason), false}};
  };
  auto read = read_whole_file(path);
  if (read.error == ENOENT) return {first_run_defaults(), std::nullopt};
  if (read.error != 0) return unusable(os_error_text(read.error));
  auto parsed = proxy::parse_config(read.text);
  if (!parsed) return unusable(parsed.error().message);
  // A "prices" member that is not a price table makes the file unusable
  // like any other bad member: it is set aside, not silently dropped.
  auto prices = read_prices(read.text);
  if (!prices) return unusable(prices.error().message);
  auto window = read_window(read.text);
  if (!window) return unusable(window.error().message);
  auto otlp = read_otlp(read.text);
  if (!otlp) return unusable(otlp.error().message);
  auto thread_header = read_thread_header(read.text);
  if (!thread_header) return unusable(thread_header.error().message);
  // Built-in routes that came after the file was saved join its table once;
  // the next save records that they did.
  const auto added = proxy::add_new_default_routes(*parsed);
  if (!added.empty()) {
    std::string names;
    for (const auto& prefix : added)
      names += (names.empty() ? "/" : ", /") + prefix;
    log::get("app").debug("new built-in routes added to the route table: {}", names);
  }
  return {std::move(parsed).value(), std::nullopt,
          std::move(prices).value(), std::move(window).value(),
          std::move(otlp).value(),   std::move(thread_header).value()};
}

namespace {

// save_config, with the "otlp" member given (`new_otlp`) or kept from the
// file (null).
Result<std::monostate> write_config(const std::filesystem::path& path,
                                    const proxy::ProxyConfig& config,
                                    const std::optional<PriceTable>& prices,
                                    UnusableConfig* unusable,
                                    const std::optional<boost::json::object>& window,
                                    const otlp::Settings* new_otlp) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error{os_error_text(ec.value())};
  }
  // An unusable file is set aside whole; only a usable one passes its
  // "otlp" member on.
  std::optional<boost::json::value> otlp;
  std::optional<boost::json::value> thread_header;
  if (!unusable || unusable->moved) {
    otlp = kept_otlp(path);
    thread_header = kept_thread_header(path);
  }
  if (new_otlp != nullptr) otlp = otlp::settings_to_json(*new_otlp);
  const std::string text = config_text(config, prices, window, otlp, thread_header);

  // Owner-only from now on: the file may hold tokens.
  auto file = AtomicFile::create(path, kConfigFileMode);
  if (!file) return file.error();
  if (auto written = file->write(text); !written) return written.error();
  if (unusable && !unusable->moved) {
    if (auto moved = set_aside(*unusable); !moved) return moved.error();
  }
  if (auto committed = file->commit(); !committed) return committed.error();
  return std::monostate{};
}

}  // namespace

Result<std::monostate> save_config(const std::filesystem::path& path,
                                   const proxy::ProxyConfig& config,
                                   const std::optional<PriceTable>& prices,
                                   UnusableConfig* unusable,
                                   const std::optional<boost::json::object>& window) {
  return write_config(path, config, prices, unusable, window, nullptr);
}

Result<std::monostate> save_config_with_otlp(const std::filesystem::path& path,
                                             const proxy::ProxyConfig& config,
                                             const std::optional<PriceTable>& prices,
                                             UnusableConfig* unusable,
                                             const std::optional<boost::json::object>& window,
                                             const otlp::Settings& otlp) {
  return write_config(path, config, prices, unusable, window, &otlp);
}

}  // namespace vantora::app
