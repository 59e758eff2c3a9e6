/*
 * Runs an mDNS querier on one background thread and hands resolved services to callers through
 * queues. browse() and stop_browse() put a command in State under its mutex and wake the thread;
 * run() takes the commands, sends due questions, waits in poll and feeds received packets to
 * handle_packet(). Records fill the caches, and resolve() follows an instance to its SRV record
 * and on to addresses, asks for the missing link and pushes a service that is new or changed.
 * Caches and browses belong to the thread and need no lock.
 */
#include "discovery/mdns_querier.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "discovery/dns.hpp"
#include "log/log.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace vesk::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what the LAN can make us hold.
constexpr std::size_t kMaxInstancesPerBrowse = 256;
// Applies to srv, hosts and followups separately; a full map takes no new key.
constexpr std::size_t kMaxCacheEntries = 1024;
constexpr std::size_t kMaxAddressesPerHost = 16;
constexpr std::size_t kMaxQueued = 1024;
// After this many packets run() goes back to look at stop, commands and due queries, even when
// more are waiting.
constexpr int kMaxPacketsPerWake = 64;

std::string errno_text(int e) { return std::strerror(e); }

// Filled by the querier's thread and emptied by the caller; its own mutex makes it independent of
// State's lock.
struct Queue final : MdnsReceiver {
  rt::Mutex mutex;
  std::deque<ResolvedService> items VESK_GUARDED_BY(mutex);

  std::optional<ResolvedService> try_recv() override {
    rt::MutexLock lock(mutex);
    if (items.empty()) return std::nullopt;
    ResolvedService s = std::move(items.front());
    items.pop_front();
    return s;
  }
  void push(ResolvedService s) {
    rt::MutexLock lock(mutex);
    if (items.size() < kMaxQueued) items.push_back(std::move(s));
  }
};

struct Command {
  bool add = true;
  std::string type_text;
  dns::Name type;
  std::shared_ptr<Queue> queue;
};

// One browsed type. instances holds what PTR records named, and reported the last version pushed
// for each, so an unchanged service isn't pushed again.
struct Browse {
  std::string type_text;
  dns::Name type;
  std::string key;
  std::shared_ptr<Queue> queue;
  Clock::time_point next_query;
  std::size_t queries_sent = 0;
  std::map<std::string, dns::Name> instances;       // by name_key
  std::map<std::string, ResolvedService> reported;  // by name_key
};

struct SrvEntry {
  std::uint16_t port = 0;
  dns::Name target;
};

struct HostEntry {
  std::vector<Ipv4> ipv4;
  std::vector<Ipv6> ipv6;
};

// An open question for a missing record. attempts only grows, and a used-up entry stays in the
// map, which keeps want() from starting over.
struct Followup {
  dns::Name name;
  std::vector<std::uint16_t> types;
  int attempts = 0;
  Clock::time_point last{};
};

// mutex guards only the fields marked with it. The options, descriptors, interfaces and unicast
// are set by create() before the thread starts and not changed later.
struct State {
  MdnsOptions options;
  int fd = -1;
  int wake_fd = -1;
  std::vector<in_addr> interfaces;
  std::vector<sockaddr_in> unicast;

  rt::Mutex mutex;
  std::vector<Command> commands VESK_GUARDED_BY(mutex);
  std::set<std::string> browsing VESK_GUARDED_BY(mutex);  // name keys, for duplicate checks in browse()
  bool stop VESK_GUARDED_BY(mutex) = false;

  // Owned by the querier's thread.
  std::vector<Browse> browses;
  std::map<std::string, SrvEntry> srv;
  std::map<std::string, HostEntry> hosts;
  std::map<std::string, Followup> followups;  // key: type + name_key

  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // An eventfd adds up writes, so several wakes before the thread looks are cleared by one read.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  // With fixed destinations the message goes to each of them and multicast is not used. Failures
  // are only logged: the next query comes by its own schedule.
  void send(const dns::Message& m) {
    auto bytes = dns::encode(m);
    if (!bytes) {
      log::get(log::kMdnsQuerier)->debug("can't encode a query: {}", bytes.error());
      return;
    }
    auto send_to = [&](const sockaddr_in& to) {
      if (::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        log::get(log::kMdnsQuerier)->debug("query to {}: {}", inet_ntoa(to.sin_addr), errno_text(errno));
      }
    };
    if (!unicast.empty()) {
      for (const auto& to : unicast) send_to(to);
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options.group_port);
    ::inet_pton(AF_INET, options.group.c_str(), &to.sin_addr);
    for (const auto& ifa : interfaces) {
      // The outgoing interface is a setting of the socket, so it has to be changed before each
      // send.
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) < 0) continue;
      send_to(to);
    }
  }

  void take_commands() {
    std::vector<Command> cmds;
    {
      // Swapped out under the lock and handled after it, so callers don't wait while names are
      // resolved.
      rt::MutexLock lock(mutex);
      cmds.swap(commands);
    }
    for (auto& c : cmds) {
      const std::string key = dns::name_key(c.type);
      if (c.add) {
        Browse b;
        b.type_text = std::move(c.type_text);
        b.type = std::move(c.type);
        b.key = key;
        b.queue = std::move(c.queue);
        b.next_query = Clock::now();
        browses.push_back(std::move(b));
        resolve(browses.back());  // records already heard may resolve at once
      } else {
        std::erase_if(browses, [&](const Browse& b) { return b.key == key; });
      }
    }
  }

  // Puts all due questions into one message. The wait follows query_backoff and then stays at its
  // last entry: with three entries, the sixth query has queries_sent 5 and uses index 2.
  void send_due_queries() {
    const auto now = Clock::now();
    dns::Message q;
    for (auto& b : browses) {
      if (now < b.next_query) continue;
      q.questions.push_back({b.type, dns::kTypePtr, dns::kClassIn, false});
      const auto& backoff = options.query_backoff;
      const auto wait =
          backoff.empty() ? std::chrono::milliseconds(1000) : backoff[std::min(b.queries_sent, backoff.size() - 1)];
      ++b.queries_sent;
      b.next_query = now + wait;
    }
    for (auto& [key, f] : followups) {
      if (f.attempts >= options.followup_attempts) continue;
      if (f.attempts > 0 && now - f.last < options.followup_spacing) continue;
      for (auto t : f.types) q.questions.push_back({f.name, t, dns::kClassIn, false});
      ++f.attempts;
      f.last = now;
    }
    if (!q.questions.empty()) send(q);
  }

  // At most one second ahead. A follow-up never sent has last at the clock's epoch, so it is
  // normally overdue and makes poll return at once.
  Clock::time_point next_deadline() const {
    auto next = Clock::now() + std::chrono::seconds(1);
    for (const auto& b : browses) next = std::min(next, b.next_query);
    for (const auto& [key, f] : followups) {
      if (f.attempts < options.followup_attempts) next = std::min(next, f.last + options.followup_spacing);
    }
    return next;
  }

  void want(const dns::Name& name, std::vector<std::uint16_t> types) {
    // The first type stands for the set: a host wanted as A and AAAA has one entry under A, which
    // unwant() removes by that type.
    const std::string key = fmt::format("{}/{}", types.front(), dns::name_key(name));
    if (followups.contains(key) || followups.size() >= kMaxCacheEntries) return;
    followups.emplace(key, Followup{name, std::move(types)});
  }
  void unwant(const dns::Name& name, std::uint16_t type) {
    followups.erase(fmt::format("{}/{}", type, dns::name_key(name)));
  }

  // Can be run any number of times: want() ignores what is already asked for, and a result equal
  // to the reported one is not pushed.
  void resolve(Browse& b) {
    for (const auto& [ikey, instance] : b.instances) {
      auto s = srv.find(ikey);
      if (s == srv.end()) {
        want(instance, {dns::kTypeSrv});
        continue;
      }
      unwant(instance, dns::kTypeSrv);
      auto h = hosts.find(dns::name_key(s->second.target));
      // One address of either family is enough to report; more that arrive later change the result
      // and push it again.
      if (h == hosts.end() || (h->second.ipv4.empty() && h->second.ipv6.empty())) {
        want(s->second.target, {dns::kTypeA, dns::kTypeAaaa});
        continue;
      }
      unwant(s->second.target, dns::kTypeA);
      ResolvedService r;
      r.fullname = instance.text();
      r.service_type = b.type_text;
      r.host = s->second.target.text();
      r.port = s->second.port;
      r.ipv4 = h->second.ipv4;
      r.ipv6 = h->second.ipv6;
      auto [it, fresh] = b.reported.try_emplace(ikey, r);
      if (!fresh && it->second == r) continue;
      it->second = r;
      b.queue->push(std::move(r));
    }
  }

  // flushed lasts for one packet. Its first cache-flush record for a name and type clears the old
  // addresses and later ones add to the list: two A records for one host, both with the bit set,
  // leave two addresses.
  void handle_record(const dns::Record& rec, std::set<std::pair<std::string, std::uint16_t>>& flushed) {
    const std::string key = dns::name_key(rec.name);
    const bool goodbye = rec.ttl == 0;
    const bool first_flush = rec.cache_flush && flushed.emplace(key, rec.type).second;
    if (const auto* ptr = std::get_if<dns::Ptr>(&rec.data)) {
      for (auto& b : browses) {
        if (b.key != key) continue;
        const std::string ikey = dns::name_key(ptr->target);
        // TTL 0 withdraws the record. Forgetting the reported version too means the service is
        // pushed again if it comes back unchanged.
        if (goodbye) {
          b.instances.erase(ikey);
          b.reported.erase(ikey);
        } else if (b.instances.size() < kMaxInstancesPerBrowse) {
          b.instances.emplace(ikey, ptr->target);
        }
      }
    } else if (const auto* s = std::get_if<dns::Srv>(&rec.data)) {
      if (goodbye) {
        srv.erase(key);
      } else if (srv.size() < kMaxCacheEntries || srv.contains(key)) {
        srv.insert_or_assign(key, SrvEntry{s->port, s->target});
      }
    } else if (const auto* a = std::get_if<dns::A>(&rec.data)) {
      update_host(key, a->address, goodbye, first_flush, &HostEntry::ipv4);
    } else if (const auto* a6 = std::get_if<dns::Aaaa>(&rec.data)) {
      update_host(key, a6->address, goodbye, first_flush, &HostEntry::ipv6);
    }
  }

  // One body for both address families; list picks the member to change. A goodbye for an unknown
  // host adds no entry.
  template <class Addr>
  void update_host(const std::string& key, const Addr& addr, bool goodbye, bool flush,
                   std::vector<Addr> HostEntry::* list) {
    auto it = hosts.find(key);
    if (it == hosts.end()) {
      if (goodbye || hosts.size() >= kMaxCacheEntries) return;
      it = hosts.emplace(key, HostEntry{}).first;
    }
    auto& v = it->second.*list;
    if (flush) v.clear();
    auto pos = std::find(v.begin(), v.end(), addr);
    if (goodbye) {
      if (pos != v.end()) v.erase(pos);
    } else if (pos == v.end() && v.size() < kMaxAddressesPerHost) {
      v.push_back(addr);
    }
  }

  void handle_packet(std::span<const std::uint8_t> bytes) {
    auto m = dns::parse(bytes);
    if (!m) {
      log::get(log::kMdnsQuerier)->debug("ignored a malformed packet: {}", m.error());
      return;
    }
    if (!m->is_response()) return;  // queries, our own included
    std::set<std::pair<std::string, std::uint16_t>> flushed;
    for (const auto* list : {&m->answers, &m->authorities, &m->additionals}) {
      for (const auto& rec : *list) handle_record(rec, flushed);
    }
    // Done after the whole packet, because its records may come in any order and a host's
    // addresses should all be in before a service is pushed.
    for (auto& b : browses) resolve(b);
  }

  void run() {
    std::vector<std::uint8_t> buffer(dns::kMaxPacket);
    for (;;) {
      {
        rt::MutexLock lock(mutex);
        // Checked before the commands, so those still queued at shutdown are dropped.
        if (stop) return;
      }
      take_commands();
      send_due_queries();
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline() - Clock::now());
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // An overdue deadline gives a negative wait, which poll would take as no time limit, so it
      // is clamped to 0.
      const int n = ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 1000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        log::get(log::kMdnsQuerier)->warn("mDNS poll failed: {}", errno_text(errno));
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
      }
      if (fds[0].revents & POLLIN) {
        for (int i = 0; i < kMaxPacketsPerWake; ++i) {
          const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
          // The socket doesn't block: an error here normally means that nothing is left to read.
          if (got < 0) break;
          handle_packet(std::span(buffer.data(), static_cast<std::size_t>(got)));
        }
      }
    }
  }
};

class Browser final : public MdnsBrowser {
 public:
  explicit Browser(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Only asks the thread to stop. The thread's own share of State keeps the descriptors open until
  // run() returns.
  ~Browser() override { shutdown(); }

  std::expected<std::shared_ptr<MdnsReceiver>, std::string> browse(std::string_view service_type) override {
    auto name = dns::Name::from_text(service_type);
    if (!name || name->labels.empty()) return std::unexpected(fmt::format("bad service type {}", service_type));
    auto queue = std::make_shared<Queue>();
    {
      rt::MutexLock lock(s_->mutex);
      if (s_->stop) return std::unexpected(std::string("the browser was shut down"));
      // Names are compared by key, so a type differing only in letter case counts as already
      // browsed. The set exists because callers can't look at browses, which belongs to the
      // thread.
      if (!s_->browsing.insert(dns::name_key(*name)).second) {
        return std::unexpected(fmt::format("already browsing {}", service_type));
      }
      s_->commands.push_back({true, std::string(service_type), *name, queue});
    }
    s_->wake();
    return queue;
  }

  std::expected<void, std::string> stop_browse(std::string_view service_type) override {
    auto name = dns::Name::from_text(service_type);
    if (!name) return std::unexpected(fmt::format("bad service type {}", service_type));
    {
      rt::MutexLock lock(s_->mutex);
      // Erased at once, so the type can be browsed again before the thread has seen the command;
      // the command list keeps the order.
      if (s_->browsing.erase(dns::name_key(*name)) == 0) {
        return std::unexpected(fmt::format("not browsing {}", service_type));
      }
      s_->commands.push_back({false, std::string(service_type), *name, nullptr});
    }
    s_->wake();
    return {};
  }

  void shutdown() override {
    {
      rt::MutexLock lock(s_->mutex);
      if (s_->stop) return;
      s_->stop = true;
    }
    s_->wake();
  }

 private:
  std::shared_ptr<State> s_;
};

std::vector<in_addr> multicast_interfaces() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (std::none_of(out.begin(), out.end(), [&](const in_addr& o) { return o.s_addr == a.s_addr; })) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// An early return drops the last share of State, whose destructor closes what was opened. The
// thread starts last, when the descriptors and lists it reads are complete.
std::expected<std::shared_ptr<MdnsBrowser>, std::string> MdnsBrowser::create(MdnsOptions options) {
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  const auto& o = s->options;

  in_addr bind_addr{};
  if (::inet_pton(AF_INET, o.bind_address.c_str(), &bind_addr) != 1) {
    return std::unexpected(fmt::format("bad bind address {}", o.bind_address));
  }
  in_addr group{};
  if (::inet_pton(AF_INET, o.group.c_str(), &group) != 1) return std::unexpected(fmt::format("bad group {}", o.group));
  for (const auto& [host, port] : o.destinations) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
      return std::unexpected(fmt::format("bad destination {}", host));
    }
    s->unicast.push_back(to);
  }

  s->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) return std::unexpected(fmt::format("can't open a UDP socket: {}", errno_text(errno)));
  const int one = 1;
  // Must come before bind: another responder on this host may already hold the port.
  if (::setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    return std::unexpected(fmt::format("can't share the mDNS port: {}", errno_text(errno)));
  }
  // A daemon that bound with SO_REUSEPORT only admits others that set it too.
  ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(o.bind_port);
  local.sin_addr = bind_addr;
  if (::bind(s->fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    return std::unexpected(fmt::format("can't bind UDP port {}: {}", o.bind_port, errno_text(errno)));
  }
  const unsigned char ttl = 255;
  ::setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  if (s->unicast.empty()) {
    s->interfaces = multicast_interfaces();
    std::size_t joined = 0;
    for (const auto& ifa : s->interfaces) {
      ip_mreq m{};
      m.imr_multiaddr = group;
      m.imr_interface = ifa;
      // EADDRINUSE means that the socket is already a member on that interface. Failing to join is
      // no error for create(), even on all interfaces.
      if (::setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE) {
        ++joined;
      } else {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &ifa, text, sizeof text);
        log::get(log::kMdnsQuerier)->debug("can't join {} on {}: {}", o.group, text, errno_text(errno));
      }
    }
    log::get(log::kMdnsQuerier)->debug("mDNS querier on {} of {} interfaces", joined, s->interfaces.size());
  }

  s->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_fd < 0) return std::unexpected(fmt::format("can't make a wake-up descriptor: {}", errno_text(errno)));

  rt::spawn("mdns-querier", [s] { s->run(); });
  return std::make_shared<Browser>(s);
}

}  // namespace vesk::discovery
