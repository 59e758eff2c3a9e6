#pragma once
// Scan sources for tests: an SSDP search that finds the given printers and an mDNS browse that
// finds nothing, each taking `delay`, so no test ever searches the machine's own network.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/scan.hpp"

namespace vesk::agent::testing {

inline std::shared_ptr<ScanSources> stub_scan_sources(std::vector<api::DiscoveredPrinter> finds = {},
                                                      std::chrono::milliseconds delay = {},
                                                      std::function<void()> on_search = {}) {
  auto s = std::make_shared<ScanSources>();
  s->ssdp = [finds = std::move(finds), delay, on_search = std::move(on_search)](std::chrono::milliseconds,
                                                                                const rt::CancellationToken&) {
    if (on_search) on_search();
    std::this_thread::sleep_for(delay);
    return finds;
  };
  s->browse = [delay](std::chrono::milliseconds, const rt::CancellationToken&) {
    std::this_thread::sleep_for(delay);
    return std::vector<discovery::MdnsService>{};
  };
  s->probe = [](const http::Client&, const discovery::MdnsService&, const rt::CancellationToken&) {
    return std::optional<api::DiscoveredPrinter>{};
  };
  return s;
}

}  // namespace vesk::agent::testing
