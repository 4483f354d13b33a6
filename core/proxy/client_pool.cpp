// Reuse of easy handles across the requests of one client.

#include "proxy/client_core.hpp"

namespace vantora::proxy::curl {

EasyPtr HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      EasyPtr e = std::move(spare_.back());
      spare_.pop_back();
      return e;
    }
  }
  return EasyPtr(curl_easy_init());
}

void HandlePool::give_back(EasyPtr easy) {
  curl_easy_reset(easy.get());
  {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareHandles) {
      spare_.push_back(std::move(easy));
      return;
    }
  }
  // Enough spares: the handle is cleaned up here, outside the lock.
}

}  // namespace vantora::proxy::curl
