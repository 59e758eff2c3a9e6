#include "fakes/fake_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "fakes/server_setup.hpp"
#include "http/url.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk::fakes {

namespace {

using namespace std::chrono_literals;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::string_view kJobsPrefix = "/api/vesk/jobs/";
constexpr std::string_view kFilesPrefix = "/files/";

const char* kApprovalPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Link this computer</title></head>
<body><h1>Link this computer</h1><p>Check that Quillforge Vesk shows this code: <b>%CODE%</b></p>
<form method="post" action="/pair/approve"><input type="hidden" name="decision" value="approve"><button>Link</button></form>
<form method="post" action="/pair/approve"><input type="hidden" name="decision" value="deny"><button>Don't link</button></form>
</body></html>)";

}  // namespace

std::optional<std::string> ServiceRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Both ports are bound before a thread starts, so a failed bind throws with nothing to join, and
// port_ and other_port_ are final before a handler can read them for a link.
FakeService::FakeService(FakeServiceOptions options)
    : options_(options), main_(std::make_unique<httplib::Server>()), other_(std::make_unique<httplib::Server>()) {
  auto on_main = [this](const httplib::Request& req, httplib::Response& res) { handle(false, req, res); };
  auto on_other = [this](const httplib::Request& req, httplib::Response& res) { handle(true, req, res); };
  // One catch-all pattern for each method leaves the routing to handle(), so that even a request
  // for an unknown path is recorded.
  main_->Get(".*", on_main).Post(".*", on_main).Put(".*", on_main).Delete(".*", on_main);
  other_->Get(".*", on_other).Post(".*", on_other);

  auto bind = [](httplib::Server& s, int wanted) {
    if (wanted == 0) return s.bind_to_any_port("127.0.0.1");
    return s.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
  };
  // Enough workers for the event stream and every connection a client's pool keeps open.
  configure_fake_server(*main_, 32);
  configure_fake_server(*other_);
  port_ = bind(*main_, options_.port);
  other_port_ = bind(*other_, options_.other_port);
  if (port_ <= 0 || other_port_ <= 0) throw std::runtime_error("fake service: can't bind a port on 127.0.0.1");
  // Both sockets listen already, so connections queue until the accept loops run.
  main_thread_ = std::thread([this] { main_->listen_after_bind(); });
  other_thread_ = std::thread([this] { other_->listen_after_bind(); });
  // A stop() that comes before the accept loop runs would be lost; wait for both (bounded).
  for (int i = 0; i < 5000 && !(main_->is_running() && other_->is_running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { stop(); }

// The flag comes first: it ends the event stream and each hold(), so the workers can finish before
// the servers are stopped. m_ is released before that, because those workers need it to see the
// flag.
void FakeService::stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_fake_server(*main_, port_, main_thread_);
  stop_fake_server(*other_, other_port_, other_thread_);
}

void FakeService::set_keep_alive(std::chrono::seconds idle) {
  main_->set_keep_alive_timeout(idle.count());
  other_->set_keep_alive_timeout(idle.count());
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeService::other_origin_url() const { return "http://127.0.0.1:" + std::to_string(other_port_); }

// Waits for d and returns true, or false as soon as the service stops. Use it instead of a sleep
// in a handler, or stop() has to wait the sleep out. Other notifications wake it too, but only
// stopping_ ends the wait early.
bool FakeService::hold(std::chrono::milliseconds d) {
  std::unique_lock lock(m_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

// ---- Requests ----

std::vector<ServiceRequest> FakeService::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<ServiceRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(m_);
  std::vector<ServiceRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const ServiceRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Requests that came before the call count too: with 2 recorded, waiting for 3 needs one more, and
// clear_requests() starts again from 0. A request is recorded before it is answered, so its reply
// may still be on the way when this returns true.
bool FakeService::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const ServiceRequest& r) { return r.path == path; })) >= n;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lock(m_);
  requests_.clear();
}

// ---- Scripts, bearer, pairing ----

void FakeService::script(std::string path, ServiceReply reply) {
  // One-time replies queue per path and come before the standing one: 500 and 503 scripted here
  // with an always of 200 give 500, 503, 200, 200. The path is without its query, and the method
  // isn't looked at.
  std::lock_guard lock(m_);
  once_[std::move(path)].push_back(std::move(reply));
}

void FakeService::script_always(std::string path, ServiceReply reply) {
  std::lock_guard lock(m_);
  always_[std::move(path)] = std::move(reply);
}

void FakeService::clear_scripts() {
  std::lock_guard lock(m_);
  once_.clear();
  always_.clear();
}

// Without a token the bearer paths are open; with one the header must match it. Either way this
// also undoes an earlier unlink.
void FakeService::set_token(std::optional<std::string> token) {
  std::lock_guard lock(m_);
  token_ = std::move(token);
  unlinked_ = false;
}

bool FakeService::unlinked() const {
  std::lock_guard lock(m_);
  return unlinked_;
}

void FakeService::set_pairing(PairSettings settings) {
  std::lock_guard lock(m_);
  pairing_ = std::move(settings);
  pair_state_ = PairState::pending;
}

PairState FakeService::pair_state() const {
  std::lock_guard lock(m_);
  return pair_state_;
}

// Besides the answer for the next poll, this makes the new token the one authorized() asks for, so
// a different older token stops working at once.
void FakeService::approve(std::string agent_id, std::string token, std::string account_name) {
  std::lock_guard lock(m_);
  pair_state_ = PairState::approved;
  approved_agent_id_ = std::move(agent_id);
  approved_token_ = std::move(token);
  approved_account_ = std::move(account_name);
  token_ = approved_token_;
  unlinked_ = false;
}

void FakeService::deny() {
  std::lock_guard lock(m_);
  pair_state_ = PairState::denied;
}

void FakeService::expire() {
  std::lock_guard lock(m_);
  pair_state_ = PairState::expired;
}

// ---- Event stream ----

void FakeService::push(StreamItem item) {
  {
    // Items wait in the queue when no stream is open, and the next connection gets them in order.
    std::lock_guard lock(m_);
    stream_.push_back(std::move(item));
  }
  cv_.notify_all();
}

// Writes one server-sent event with a data line for each line of data, as a line break would end
// the field: "a\nb" becomes "data: a" and "data: b". Empty data still gives one empty data line.
void FakeService::push_event(std::string_view name, std::string_view data) {
  std::string frame = "event: " + std::string(name) + "\n";
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    frame += "data: " + std::string(data.substr(start, nl == std::string_view::npos ? nl : nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  frame += "\n";
  push({StreamItem::Kind::bytes, std::move(frame)});
}

void FakeService::push_raw(std::string bytes) { push({StreamItem::Kind::bytes, std::move(bytes)}); }
void FakeService::push_comment(std::string_view text) {
  push({StreamItem::Kind::bytes, ": " + std::string(text) + "\n"});
}
// The end item closes the chunked body properly, so the client sees a finished response; the drop
// item breaks the connection off in the middle of it.
void FakeService::end_stream() { push({StreamItem::Kind::end, {}}); }
void FakeService::drop_stream() { push({StreamItem::Kind::drop, {}}); }

std::size_t FakeService::event_connections() const {
  std::lock_guard lock(m_);
  return event_connections_;
}

// Counts the connections opened so far, not those open now, so a reconnect is seen by waiting for
// one more than before.
bool FakeService::wait_for_event_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return event_connections_ >= n; });
}

// True means that the last item was taken from the queue, not that the client has read it.
bool FakeService::wait_for_pushes_sent(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return stream_.empty(); });
}

// Only the newest connection is served. Each one takes the next generation number, and the notify
// wakes an older stream, which sees that its number is out of date and ends. Two streams thus
// don't split the queue between them.
void FakeService::serve_events(httplib::Response& res) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_);
    generation = ++stream_generation_;
    ++event_connections_;
  }
  cv_.notify_all();
  res.set_header("Cache-Control", "no-cache");
  // httplib calls this again and again after route() has returned, and each call sends one item.
  // The wait holds one of the server's workers for as long as the stream is open.
  res.set_chunked_content_provider("text/event-stream", [this, generation](std::size_t, httplib::DataSink& sink) {
    StreamItem item;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return stopping_ || generation != stream_generation_ || !stream_.empty(); });
      if (stopping_ || generation != stream_generation_) return false;
      item = std::move(stream_.front());
      stream_.pop_front();
    }
    cv_.notify_all();
    switch (item.kind) {
      case StreamItem::Kind::bytes: return sink.write(item.bytes.data(), item.bytes.size());
      case StreamItem::Kind::end: sink.done(); return true;
      case StreamItem::Kind::drop: return false;
    }
    return false;
  });
}

// ---- Printers, jobs, report ----

void FakeService::set_printers(std::string json_array) {
  std::lock_guard lock(m_);
  printers_json_ = std::move(json_array);
}

void FakeService::add_job(FakeJob job) {
  std::lock_guard lock(m_);
  // A job with the same id is replaced and moves to the end of the list. Its count in job_fetches_
  // stays, so link generations go on from where they were.
  std::erase_if(jobs_, [&](const FakeJob& j) { return j.id == job.id; });
  // Held once and shared by every download, so a request copies nothing of a large file.
  file_bodies_[job.id] = std::make_shared<const std::string>(std::move(job.file_bytes));
  job.file_bytes.clear();
  jobs_.push_back(std::move(job));
}

void FakeService::set_job_status(std::string_view id, std::string status) {
  std::lock_guard lock(m_);
  for (auto& j : jobs_)
    if (j.id == id) j.status = status;
}

void FakeService::remove_job(std::string_view id) {
  std::lock_guard lock(m_);
  std::erase_if(jobs_, [&](const FakeJob& j) { return j.id == id; });
  file_bodies_.erase(std::string(id));
}

// Gives the link that job_json() builds for this generation when the job has no file_url of its
// own, without counting as a fetch: job-1 and 0 give the origin followed by /files/job-1/0. An
// unknown id gets a link on the main origin.
std::string FakeService::file_link(std::string_view id, int generation) const {
  bool other = false;
  {
    std::lock_guard lock(m_);
    for (const auto& j : jobs_)
      if (j.id == id) other = j.file_on_other_origin;
  }
  return (other ? other_origin_url() : base_url()) + "/files/" + http::encode_path_segment(id) + "/" +
         std::to_string(generation);
}

void FakeService::set_report_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard lock(m_);
  report_in_ = seconds;
}

void FakeService::set_control_handler(std::function<std::optional<ServiceReply>(const ServiceRequest&)> handler) {
  std::lock_guard lock(m_);
  control_handler_ = std::move(handler);
}

std::vector<std::string> FakeService::report_bodies() const {
  std::lock_guard lock(m_);
  return reports_;
}

// Called with m_ held. printer_json is inserted as raw JSON while the other texts are quoted, and
// an optional field that isn't set is left out instead of sent as null.
std::string FakeService::job_json(const FakeJob& job, int generation) const {
  std::string link = job.file_url ? *job.file_url
                                  : (job.file_on_other_origin ? other_origin_url() : base_url()) + "/files/" +
                                        http::encode_path_segment(job.id) + "/" + std::to_string(generation);
  std::string out = "{\"id\":" + json::quote(job.id) + ",\"action\":" + json::quote(job.action) +
                    ",\"status\":" + json::quote(job.status);
  if (job.printer_json) out += ",\"printer\":" + *job.printer_json;
  if (job.slicer) out += ",\"slicer\":" + json::quote(*job.slicer);
  out += ",\"file\":{\"url\":" + json::quote(link) + ",\"name\":" + json::quote(job.file_name) +
         ",\"format\":" + json::quote(job.file_format);
  if (job.file_size) out += ",\"size\":" + std::to_string(*job.file_size);
  out += "}";
  if (job.expires_at) out += ",\"expiresAt\":" + json::quote(*job.expires_at);
  out += "}";
  return out;
}

// The checks run in a fixed order: unknown job 404, link too old 403, redirect 302, scripted
// refusal, and then the body. An expired link is therefore refused even for a job that redirects.
void FakeService::serve_file(bool other, const std::string& rest, httplib::Response& res) {
  // rest: "{job id}/{generation}"
  auto slash = rest.rfind('/');
  if (slash == std::string::npos) {
    res.status = 404;
    return;
  }
  std::string id = rest.substr(0, slash);
  int generation = std::atoi(rest.c_str() + slash + 1);
  // The job's settings (its bytes are held apart) and the body, shared rather than copied.
  std::optional<FakeJob> job;
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard lock(m_);
    for (const auto& j : jobs_) {
      if (j.id != id) continue;
      job = j;
      bytes = file_bodies_[j.id];
    }
  }
  if (!job) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
    return;
  }
  // With expired_links at 1, the link from the first fetch ends in /0 and is refused, while the
  // next fetch gives /1, which works. A client thus has to fetch the job again to get its file.
  if (generation < job->expired_links) {
    res.status = 403;
    res.set_content("link expired", "text/plain");
    return;
  }
  // Only the main origin redirects. The other one gets the same path with other set and serves it,
  // so there is no loop.
  if (!other && job->redirect_to_other_origin) {
    res.status = 302;
    res.set_header("Location", other_origin_url() + "/files/" + rest);
    return;
  }
  if (job->file_refused_with) {
    res.status = *job->file_refused_with;
    res.set_content("AccessDenied", "text/plain");
    return;
  }
  auto chunk = std::max<std::size_t>(job->chunk_size, 1);
  auto delay = job->chunk_delay;
  auto stall_after = job->stall_after;
  if (job->chunked || job->endless) {
    const bool endless = job->endless;
    // No length is announced here, so the end is marked by sink.done() alone. sent keeps the
    // position between calls: 10 bytes in chunks of 4 go out as 4, 4 and 2, then the next call
    // finishes.
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, bytes, chunk, delay, endless,
                                      sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                       if (sent > 0 && delay.count() > 0 && !hold(delay)) return false;
                                       if (sent < bytes->size()) {
                                         std::size_t n = std::min(chunk, bytes->size() - sent);
                                         if (!sink.write(bytes->data() + sent, n)) return false;
                                         sent += n;
                                         return true;
                                       }
                                       if (!endless) {
                                         sink.done();
                                         return true;
                                       }
                                       {
                                         // Without a delay hold() isn't called, so the endless
                                         // body has to look at stopping_ itself, or it would go on
                                         // sending during stop().
                                         std::lock_guard lock(m_);
                                         if (stopping_) return false;
                                       }
                                       const std::string filler(chunk, ';');
                                       return sink.write(filler.data(), filler.size());
                                     });
    return;
  }
  res.set_content_provider(bytes->size(), "application/octet-stream",
                           [this, bytes, chunk, delay, stall_after](std::size_t offset, std::size_t length,
                                                                    httplib::DataSink& sink) {
                             // A stalled download keeps the connection open and silent until the
                             // hour is over or the service stops, then breaks off short of its
                             // announced length.
                             if (stall_after && offset >= *stall_after) {
                               hold(std::chrono::hours(1));
                               return false;
                             }
                             if (offset > 0 && delay.count() > 0 && !hold(delay)) return false;
                             std::size_t n = std::min(chunk, length);
                             // Stops exactly at the stall point: with stall_after 10 and chunks of
                             // 4 the client gets 4, 4 and 2 bytes. offset is below stall_after
                             // here, so the subtraction can't wrap.
                             if (stall_after) n = std::min(n, *stall_after - offset);
                             return sink.write(bytes->data() + offset, n);
                           });
}

// ---- Dispatch ----

void FakeService::apply(const ServiceReply& reply, httplib::Response& res) {
  if (reply.delay.count() > 0) hold(reply.delay);
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
  if (reply.broken_body || reply.hold_open) {
    // httplib runs the provider after the handler has returned, when reply may be gone, so the
    // provider shares ownership of a copy.
    auto body = std::make_shared<std::string>(reply.body);
    bool hold_open = reply.hold_open;
    // Announces 100 bytes more than it sends: a body of 20 bytes claims 120. The client gets the
    // 20, then a closed connection or, with hold_open, silence first.
    res.set_content_provider(body->size() + 100, reply.content_type,
                             [this, body, hold_open](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < body->size())
                                 return sink.write(body->data() + offset, body->size() - offset);
                               if (hold_open) hold(std::chrono::hours(1));
                               return false;
                             });
    return;
  }
  res.set_content(reply.body, reply.content_type);
}

void FakeService::handle(bool other, const httplib::Request& req, httplib::Response& res) {
  ServiceRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these for its own bookkeeping; they never came over the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  rec.at = std::chrono::steady_clock::now();
  rec.other_origin = other;

  std::optional<ServiceReply> scripted;
  {
    // Recording and taking a script happen under one lock, so two requests at the same time can't
    // get the same one-time reply. The other origin has no scripts.
    std::lock_guard lock(m_);
    requests_.push_back(std::move(rec));
    if (!other) {
      if (auto it = once_.find(req.path); it != once_.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto a = always_.find(req.path); a != always_.end()) {
        scripted = a->second;
      }
    }
  }
  cv_.notify_all();
  if (scripted) {
    apply(*scripted, res);
    return;
  }
  if (other) {
    route_other(req, res);
  } else {
    route(req, res);
  }
}

bool FakeService::authorized(const httplib::Request& req) const {
  std::lock_guard lock(m_);
  if (unlinked_) return false;
  if (!token_) return true;
  return req.has_header("Authorization") && req.get_header_value("Authorization") == "Bearer " + *token_;
}

void FakeService::route_other(const httplib::Request& req, httplib::Response& res) {
  if (req.path.starts_with(kFilesPrefix)) {
    serve_file(true, req.path.substr(kFilesPrefix.size()), res);
    return;
  }
  res.set_content("other origin", "text/plain");
}

// The order matters: pairing, the approval page, the control paths and file links come before the
// bearer check, because they are used without a token. What is left under /api/vesk/ goes through
// authorized().
void FakeService::route(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";

  if (post && path == "/api/vesk/pair") {
    std::lock_guard lock(m_);
    pair_state_ = PairState::pending;
    std::string url = pairing_.verification_url.value_or(base_url() + "/pair/approve?code=" + pairing_.code);
    std::string body = "{\"pairId\":" + json::quote(pairing_.pair_id) + ",\"code\":" + json::quote(pairing_.code) +
                       ",\"pollSecret\":" + json::quote(pairing_.poll_secret) +
                       ",\"verificationUrl\":" + json::quote(url) +
                       ",\"expiresIn\":" + std::to_string(pairing_.expires_in);
    if (pairing_.interval) body += ",\"interval\":" + std::to_string(*pairing_.interval);
    body += "}";
    res.set_content(body, "application/json");
    return;
  }
  if (post && path == "/api/vesk/pair/poll") {
    auto parsed = json::parse(req.body);
    std::lock_guard lock(m_);
    // A body that isn't JSON, a missing key and a value that isn't a string all read as empty
    // text, so they are compared like a wrong secret instead of failing here.
    auto text_of = [&](std::string_view key) -> std::string {
      if (!parsed) return {};
      const json::Value* v = parsed->find(key);
      auto s = v ? v->as_string() : std::nullopt;
      return s ? std::string(*s) : std::string();
    };
    if (text_of("pairId") != pairing_.pair_id || text_of("pollSecret") != pairing_.poll_secret) {
      res.status = 404;
      res.set_content(R"({"error":"unknown pairing"})", "application/json");
      return;
    }
    // Polling changes nothing: an approved pair gives the same token on each poll until the state
    // is set anew.
    switch (pair_state_) {
      case PairState::pending: res.set_content(R"({"status":"pending"})", "application/json"); break;
      case PairState::denied: res.set_content(R"({"status":"denied"})", "application/json"); break;
      case PairState::expired: res.set_content(R"({"status":"expired"})", "application/json"); break;
      case PairState::approved:
        res.set_content("{\"status\":\"approved\",\"agentId\":" + json::quote(approved_agent_id_) +
                            ",\"token\":" + json::quote(approved_token_) +
                            ",\"account\":{\"name\":" + json::quote(approved_account_) + "}}",
                        "application/json");
        break;
    }
    return;
  }
  // The approval page that the verification link opens, for trying the program by hand.
  if (path == "/pair/approve") {
    if (get) {
      std::string page = kApprovalPage;
      std::lock_guard lock(m_);
      // 6 is the length of %CODE%. The placeholder has to stay in the page, as replace() throws
      // when find() finds nothing.
      page.replace(page.find("%CODE%"), 6, pairing_.code);
      res.set_content(page, "text/html; charset=utf-8");
      return;
    }
    if (post) {
      std::string decision = req.has_param("decision") ? req.get_param_value("decision") : "";
      // Any value but "approve", and a missing one, counts as a refusal. approve() and deny() lock
      // m_ themselves, so it isn't held here.
      if (decision == "approve") {
        approve("agent-1", "token-1", "Workshop");
      } else {
        deny();
      }
      res.set_content(decision == "approve" ? "Linked. You can close this page." : "Not linked.", "text/plain");
      return;
    }
  }
  // Drives the event stream by hand: POST /control/event?name=job with the data as the body.
  if (post && path == "/control/event") {
    push_event(req.has_param("name") ? req.get_param_value("name") : "message", req.body);
    res.set_content("pushed", "text/plain");
    return;
  }
  if (path.starts_with(kFilesPrefix) && get) {
    serve_file(false, path.substr(kFilesPrefix.size()), res);
    return;
  }

  if (path.starts_with("/control/")) {
    std::function<std::optional<ServiceReply>(const ServiceRequest&)> handler;
    {
      std::lock_guard lock(m_);
      // Copied out so that the handler runs without m_ and can call the service's own methods,
      // such as push_event().
      handler = control_handler_;
    }
    if (handler) {
      ServiceRequest control;
      control.method = req.method;
      control.path = path;
      if (auto q = req.target.find('?'); q != std::string::npos) control.query = req.target.substr(q + 1);
      control.body = req.body;
      control.at = std::chrono::steady_clock::now();
      if (auto reply = handler(control)) {
        apply(*reply, res);
        return;
      }
    }
  }

  const bool bearer_path = path.starts_with("/api/vesk/");
  if (bearer_path && !authorized(req)) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
    return;
  }
  if (get && path == "/api/vesk/events") {
    serve_events(res);
    return;
  }
  if (get && path == "/api/vesk/printers") {
    std::lock_guard lock(m_);
    res.set_content("{\"printers\":" + printers_json_ + "}", "application/json");
    return;
  }
  if (get && path == "/api/vesk/jobs") {
    std::lock_guard lock(m_);
    std::string body = "{\"jobs\":[";
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (i > 0) body += ",";
      body += "{\"id\":" + json::quote(jobs_[i].id) + ",\"status\":" + json::quote(jobs_[i].status) + "}";
    }
    body += "]}";
    res.set_content(body, "application/json");
    return;
  }
  if (get && path.starts_with(kJobsPrefix)) {
    std::string id = path.substr(kJobsPrefix.size());
    std::lock_guard lock(m_);
    for (const auto& j : jobs_) {
      if (j.id == id) {
        // Counts up after use, so the first fetch of a job gets generation 0, and each fetch makes
        // a new link that serve_file() checks against expired_links.
        int generation = job_fetches_[id]++;
        res.set_content(job_json(j, generation), "application/json");
        return;
      }
    }
    res.status = 404;
    res.set_content(R"({"error":"no such job"})", "application/json");
    return;
  }
  if (post && path == "/api/vesk/report") {
    std::lock_guard lock(m_);
    reports_.push_back(req.body);
    std::string body = "{\"ok\":true";
    if (report_in_) body += ",\"reportIn\":" + std::to_string(*report_in_);
    body += "}";
    res.set_content(body, "application/json");
    return;
  }
  if (post && path == "/api/vesk/unlink") {
    std::lock_guard lock(m_);
    // The unlink request itself still has to pass the bearer check above; after it, authorized()
    // refuses even the right token until set_token() or approve() is called.
    unlinked_ = true;
    res.status = 200;
    return;
  }
  res.status = 404;
  res.set_content(R"({"error":"not found"})", "application/json");
}

}  // namespace vesk::fakes
