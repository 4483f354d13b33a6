#pragma once

#include <cstdint>
#include <variant>

#include "store/exchange.hpp"

namespace vantora::test {

// The exchange a live event is about; 0 for one about no exchange (Cleared).
inline std::uint64_t exchange_id(const store::ProxyEvent& e) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        if constexpr (requires { v.summary; })
          return v.summary->id;
        else if constexpr (requires { v.id; })
          return v.id;
        else
          return 0;
      },
      e.value);
}

}  // namespace vantora::test
