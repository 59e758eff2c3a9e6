#pragma once
// What every fake server on loopback shares: the socket settings a real peer has, and a stop
// that doesn't wait out the kept-alive connections of its clients.

#include <cstddef>
#include <cstdint>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace vesk::fakes {

// TCP_NODELAY on (without it a kept-alive second request waits for a delayed ACK) and, when
// `threads` is not 0, that many workers, so connections held open by a client's pool don't
// keep new ones waiting.
void configure_fake_server(httplib::Server& server, std::size_t threads = 0);

// Stops the server listening on `port` and joins its thread. A stopping cpp-httplib server
// waits up to its keep-alive time on each idle kept-alive connection, so the sockets it
// accepted are shut down (not closed: the server still owns them) until it has ended.
void stop_fake_server(httplib::Server& server, int port, std::thread& thread);

}  // namespace vesk::fakes
