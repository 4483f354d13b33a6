#include "config_file.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vantora::app {

namespace {

// The system's description of an error number, with the number itself, the
// way the page shows a failed save: "Permission denied (os error 13)".
std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

proxy::ProxyConfig load_config(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return proxy::ProxyConfig::defaults();
  auto parsed = proxy::parse_config(*text);
  if (!parsed) return proxy::ProxyConfig::defaults();
  return std::move(parsed).value();
}

Result<std::monostate> save_config(const std::filesystem::path& path,
                                   const proxy::ProxyConfig& config) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error{os_error_text(ec.value())};
  }
  const std::string text = proxy::to_json(config, /*indented=*/true);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{os_error_text(errno)};
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{os_error_text(err)};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return Error{os_error_text(errno)};
  return std::monostate{};
}

}  // namespace vantora::app
