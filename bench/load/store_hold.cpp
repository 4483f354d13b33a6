// How long the store's lock is held per chunk as more exchanges are open:
// the time of Store::update (its search and a one-line change, all under the
// lock) with N exchanges in flight and 500 ended ones held, for the newest
// and the oldest exchange in flight and on average over all of them; and the
// time of Store::get (a deep copy under the lock) of one exchange of 250
// events. One thread, so nothing waits for the lock: each time is a hold.
//
//   vantora_store_hold [N...]   (default: 100 500 1000 5000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/recorder.hpp"
#include "store/store.hpp"

namespace {

using namespace vantora::store;
using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

Exchange record(std::uint64_t id, State state) {
  Exchange e;
  e.id = id;
  e.method = "POST";
  e.path = "/paced/paced";
  e.state = state;
  return e;
}

// The mean time of `update` on `id`, over `reps` calls.
double update_ns(Store& store, std::uint64_t id, int reps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i)
    store.update(id, [](Exchange& e) { ++e.seq; });
  return ns_since(t0) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> counts = {100, 500, 1000, 5000};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i)
      counts.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  std::printf("%8s %14s %14s %14s   (ns per update, lock held throughout)\n", "in flight", "newest",
              "oldest", "mean of all");
  for (const std::uint64_t n : counts) {
    auto store = Store::create(kAppCapacity);
    std::vector<std::uint64_t> open;
    // The streams open first, then 500 finished exchanges come after them.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t id = store->next_id();
      store->insert(record(id, State::streaming));
      open.push_back(id);
    }
    for (std::uint64_t i = 0; i < kAppCapacity; ++i)
      store->insert(record(store->next_id(), State::done));
    const double newest = update_ns(*store, open.back(), 20000);
    const double oldest = update_ns(*store, open.front(), 2000);
    const auto t0 = Clock::now();
    int reps = 0;
    for (int round = 0; round < 20; ++round) {
      for (const std::uint64_t id : open) {
        store->update(id, [](Exchange& e) { ++e.seq; });
        ++reps;
      }
    }
    const double mean = ns_since(t0) / reps;
    std::printf("%8llu %14.0f %14.0f %14.0f\n", static_cast<unsigned long long>(n), newest, oldest,
                mean);
  }

  // One exchange of 250 events, copied out as the window's detail view does.
  auto store = Store::create(kAppCapacity);
  vantora::proxy::RequestInfo info;
  info.method = "GET";
  info.path = "/paced/paced";
  auto r = Recorder::start(store, std::move(info), Clock::now());
  r.on_headers(200, {{"content-type", "text/event-stream"}});
  for (int i = 0; i < 250; ++i)
    r.on_chunk("data: {\"t\":1234567890123,\"i\":" + std::to_string(i) + "}\n\n");
  const int reps = 2000;
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) {
    auto copy = store->get(r.id());
    if (!copy) return 1;
  }
  std::printf("get of one exchange of 250 events: %.0f ns (a deep copy, lock held throughout)\n",
              ns_since(t0) / reps);
  return 0;
}
