#include "fakes/server_setup.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vesk::fakes {

namespace {

std::optional<int> port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

void end_accepted_connections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || port_of(local) != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    // The listening socket has no peer; a client's socket to this port has another local port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

void configure_fake_server(httplib::Server& server, std::size_t threads) {
  server.set_tcp_nodelay(true);
  if (threads != 0) server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

void stop_fake_server(httplib::Server& server, int port, std::thread& thread) {
  if (!thread.joinable()) return;
  server.stop();
  // A connection accepted just before the stop may reach a worker later: look again until
  // the server has ended (bounded).
  for (int i = 0; i < 500 && server.is_running(); ++i) {
    end_accepted_connections(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  thread.join();
}

}  // namespace vesk::fakes
