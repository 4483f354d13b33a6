// Reuse of easy handles across the requests of one client.

#include "proxy/client_core.hpp"

namespace vantora::proxy::curl {

EasyPtr HandlePool::take() {
  if (!spare_.empty()) {
    EasyPtr e = std::move(spare_.back());
    spare_.pop_back();
    return e;
  }
  EasyPtr e(curl_easy_init());
  if (e) set_handle_options(e.get(), reactor_);
  return e;
}

void HandlePool::give_back(EasyPtr easy, bool clean) {
  // Enough spares: the handle is cleaned up here.
  if (spare_.size() >= kSpareHandles) return;
  CURL* e = easy.get();
  if (clean) {
    // Nothing points into the finished transfer any more.
    curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  } else {
    curl_easy_reset(e);
    set_handle_options(e, reactor_);
  }
  spare_.push_back(std::move(easy));
}

}  // namespace vantora::proxy::curl
