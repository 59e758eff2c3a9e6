#pragma once
// A loopback server of a test's own, plain or TLS (an httplib::SSLServer), that answers every
// GET with the test's handler and counts the requests it got.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace vesk::testutil {

class ServedHost {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ServedHost(std::unique_ptr<httplib::Server> server, Handler handle) : http_(std::move(server)) {
    http_->Get(".*", [this, handle = std::move(handle)](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      handle(req, res);
    });
    port = http_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedHost() {
    http_->stop();
    thread_.join();
  }
  ServedHost(const ServedHost&) = delete;
  ServedHost& operator=(const ServedHost&) = delete;

  int port = 0;
  std::atomic<int> hits{0};

 private:
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
};

}  // namespace vesk::testutil
