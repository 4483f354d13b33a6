// Reuse of easy handles across the requests of one client.

#include "proxy/client_core.hpp"

namespace vantora::proxy::curl {

EasyPtr HandlePool::take() {
  if (!spare_.empty()) {
    EasyPtr e = std::move(spare_.back());
    spare_.pop_back();
    return e;
  }
  return EasyPtr(curl_easy_init());
}

void HandlePool::give_back(EasyPtr easy) {
  curl_easy_reset(easy.get());
  if (spare_.size() < kSpareHandles) spare_.push_back(std::move(easy));
  // Enough spares: the handle is cleaned up here.
}

}  // namespace vantora::proxy::curl
