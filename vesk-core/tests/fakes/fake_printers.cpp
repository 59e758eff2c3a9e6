/*
 * Serves scripted HTTP replies on loopback and records what arrives. A request runs through
 * FakePrinter::handle, which streams and hashes the body, takes a pushed reply, else a set one,
 * else asks the subclass's answer, then stores the record, wakes waiters and calls the hook. Two
 * locks split the shared state: mutex_ covers records, scripts and the stop flag, state_mutex_
 * covers a printer's own JSON and settings, and handle doesn't hold the first while calling
 * answer. Subclass constructors call start and their destructors call stop, which ties serving to
 * the life of the override.
 */
#include "fakes/fake_printers.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <stdexcept>

#include "fakes/answers.hpp"
#include "fakes/server_setup.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace vesk::fakes {
namespace {

using answers::empty_answer;
using answers::json_answer;
using answers::lower;
using answers::not_found;

// A running digest, fed chunk by chunk so that no body has to be held whole. It owns the OpenSSL
// context; a copy would free the same context twice, hence the deleted copies.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalizes the context, so it is called once, after the last update.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned int i = 0; i < len; ++i) {
      // High half first: the byte 0xAF gives "a", then "f".
      h.push_back(digits[out[i] >> 4]);
      h.push_back(digits[out[i] & 15]);
    }
    return h;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Makes text fit between the quotes of a hand-built JSON string: a quote or backslash gets a
// backslash before it, a control character such as a tab becomes "?".
std::string json_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be replaced as if it were a control character.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += "?";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The string at a path of keys in a JSON text; none when the text is no JSON or has no
// string there.
std::optional<std::string> json_string_at(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Value* at = &*value;
  for (auto key : keys) {
    at = at->find(key);
    if (at == nullptr) return std::nullopt;
  }
  auto str = at->as_string();
  // Copied into a string of its own, since the parsed value ends with this function.
  return str ? std::optional<std::string>(*str) : std::nullopt;
}

// The first part named "file" decides, even when its filename is empty; the fallback is for
// requests without such a part.
std::string uploaded_name(const RecordedRequest& r) {
  for (const auto& p : r.parts) {
    if (p.name == "file") return p.filename;
  }
  return "upload.gcode";
}

// OctoPrint's states with a printer connected, and those of them with a print going on.
bool octoprint_operational(std::string_view state) {
  // Prefixes take in the variants: "Paus" covers both "Pausing" and "Paused", and "Printing" may
  // carry a suffix.
  return state == "Operational" || state.starts_with("Printing") || state.starts_with("Starting") ||
         state == "Finishing" || state.starts_with("Paus") || state == "Resuming" || state == "Cancelling" ||
         state == "Sending file to SD";
}
bool octoprint_printing_or_paused(std::string_view state) {
  // "Cancelling" and "Sending file to SD" are left out, so a second cancel during "Cancelling"
  // gets the 409 for neither printing nor paused.
  return state.starts_with("Printing") || state.starts_with("Starting") || state == "Finishing" ||
         state.starts_with("Paus") || state == "Resuming";
}

// The job answer `text` in another state; with `clear_progress` every progress field null, as
// OctoPrint leaves them after a cancel.
std::string octoprint_in_state(std::string_view text, std::string_view state, bool clear_progress) {
  auto value = json::parse(text);
  // Text that isn't a JSON object comes back unchanged.
  if (!value || value->object() == nullptr) return std::string(text);
  bool has_state = false;
  for (auto& m : *value->object()) {
    if (m.key == "state") {
      m.value = json::Value(state);
      has_state = true;
    } else if (m.key == "progress" && clear_progress && m.value.object() != nullptr) {
      // The keys stay and just their values become null, so a reader still finds the fields.
      for (auto& p : *m.value.object()) p.value = json::Value(nullptr);
    }
  }
  if (!has_state) value->object()->push_back({"state", json::Value(state)});
  return json::to_text(*value);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

FakePrinter::FakePrinter() : server_(std::make_unique<httplib::Server>()) {}

FakePrinter::~FakePrinter() { stop(); }

// Routes and settings go in first, then the port is bound, and the thread starts last.
void FakePrinter::start() {
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(req, res, &reader);
  };
  auto without_body = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  // Matches every path, so requests to unknown routes are recorded too and get their 404 from the
  // subclass.
  const std::string any = R"(/.*)";
  server_->Get(any, without_body);
  // Handlers with a ContentReader get the body in pieces, where the plain kind would have httplib
  // collect it in memory first.
  server_->Post(any, with_body);
  server_->Put(any, with_body);
  server_->Patch(any, with_body);
  server_->Delete(any, with_body);
  server_->set_read_timeout(std::chrono::seconds(10));
  configure_fake_server(*server_);
  // Binding on the calling thread means port_ is known when start returns, and a failure can be
  // thrown to the caller.
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake printer: couldn't bind 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  // listen_after_bind blocks while the server runs, so it needs its own thread. The wait below
  // makes at most 500 rounds of 2 ms, about a second, and then start returns either way.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Bounded wait until the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void FakePrinter::stop() {
  {
    // Set under the lock so that wait_delay can't check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Comes before the server is stopped: handlers sitting in a delay or a held body must wake up
  // and return first.
  cv_.notify_all();
  if (server_) stop_fake_server(*server_, port_, thread_);
}

void FakePrinter::set_keep_alive(std::chrono::seconds idle) { server_->set_keep_alive_timeout(idle.count()); }

std::string FakePrinter::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> FakePrinter::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk it while handlers go on appending.
  return requests_;
}

std::size_t FakePrinter::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakePrinter::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakePrinter::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts from the last clear_requests. The result is false when the time ran out with too few.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakePrinter::push_answer(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // Creates the queue on first use; handle takes from its front.
  once_[{std::move(method), std::move(path)}].push_back(std::move(answer));
}

void FakePrinter::set_answer(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  sticky_[{std::move(method), std::move(path)}] = std::move(answer);
}

void FakePrinter::clear_answer(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  // Drops the standing reply alone; replies queued by push_answer stay.
  sticky_.erase({method, path});
}

void FakePrinter::set_request_hook(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(mutex_);
  request_hook_ = std::move(hook);
}

void FakePrinter::stop_reading_bodies_after(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  // handle copies the limit when a request begins, so a change leaves a body already under way
  // alone.
  read_limit_ = bytes;
}

// True when the whole delay passed, false when stop cut it short. wait_for returns the value of
// its condition, hence the negation; once stopping_ is set this returns false at once.
bool FakePrinter::wait_delay(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// The reader comes as a void pointer because the header declares no ContentReader; it is cast back
// below, and is null on routes registered without a body.
void FakePrinter::handle(const httplib::Request& req, httplib::Response& res, const void* reader_ptr) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  // "/api/job?x=1" gives path "/api/job" and query "x=1". With no "?", find returns npos and
  // substr takes the whole target.
  auto q = rec.target.find('?');
  rec.path = rec.target.substr(0, q);
  if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);

  Sha256 whole;
  std::optional<std::uint64_t> read_limit;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the lock isn't held while a slow body streams in.
    read_limit = read_limit_;
  }
  // Past the limit the reader blocks until the fake stops, which then drops the connection.
  auto may_read_on = [&] { return !read_limit || rec.body_size < *read_limit || wait_delay(std::chrono::hours(1)); };
  if (reader_ptr != nullptr) {
    const auto& reader = *static_cast<const httplib::ContentReader*>(reader_ptr);
    auto keep = [](std::string& into, const char* data, std::size_t n) {
      // Fills up to the cap and drops the rest: with 1,048,000 bytes kept, a chunk of 4,096 adds
      // just 576, for 1,048,576 in all.
      if (into.size() < kKeptBodyBytes) into.append(data, std::min(n, kKeptBodyBytes - into.size()));
    };
    if (req.is_multipart_form_data()) {
      // httplib hands over the parts, not the raw bytes; the parts are what tests look at.
      reader(
          [&](const httplib::MultipartFormData& file) {
            // Starts a part with no data and size 0; the content callback below then fills the
            // newest one.
            rec.parts.push_back({file.name, file.filename, file.content_type, {}, 0});
            return true;
          },
          [&](const char* data, std::size_t n) {
            if (!rec.parts.empty()) {
              keep(rec.parts.back().data, data, n);
              rec.parts.back().size += n;
            }
            // For multipart, the size and digest cover the contents of the parts joined in order,
            // without boundaries or part headers, and rec.body stays empty.
            rec.body_size += n;
            whole.update(data, n);
            // Checked after a chunk is counted, so the limit can be overshot: with a limit of 10
            // and a first chunk of 4,096, the whole chunk is taken before the wait begins. False
            // makes httplib give up the body.
            return may_read_on();
          });
    } else {
      reader([&](const char* data, std::size_t n) {
        keep(rec.body, data, n);
        rec.body_size += n;
        whole.update(data, n);
        return may_read_on();
      });
    }
  }
  // A request without a body gets the digest of empty input, not an empty string.
  rec.body_sha256 = whole.hex();

  std::optional<ScriptedAnswer> scripted;
  {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(rec.method, rec.path);
    // Queued replies beat the standing one. A used-up queue stays in the map as an empty vector,
    // so finding the key isn't enough.
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.erase(it->second.begin());
    } else if (auto st = sticky_.find(key); st != sticky_.end()) {
      scripted = st->second;
    }
  }
  // Runs without mutex_. A scripted reply bypasses answer altogether, so the printer's state
  // doesn't move: a scripted 204 to a cancel leaves the job JSON as it was.
  ScriptedAnswer a = scripted ? std::move(*scripted) : answer(rec);
  // A delay ended by stop gives 503 and returns before the recording below, so that request
  // appears in neither requests nor the count.
  if (a.delay.count() > 0 && !wait_delay(a.delay)) {
    res.status = 503;
    return;
  }
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  if (!a.body.empty() || !a.content_type.empty())
    res.set_content(a.body, a.content_type.empty() ? "text/plain" : a.content_type);

  // Recording waits until the reply is settled, so a delayed request is listed after a later one
  // that was answered sooner.
  rec.answered_status = a.status;
  std::function<void(const RecordedRequest&)> hook;
  std::optional<RecordedRequest> seen;
  {
    std::lock_guard lock(mutex_);
    if (request_hook_) {
      // Copied so that it can run unlocked: a hook that calls requests or push_answer would
      // otherwise deadlock on mutex_.
      hook = request_hook_;
      // The hook needs its own copy because rec is moved into the list next.
      seen = rec;
    }
    requests_.push_back(std::move(rec));
  }
  cv_.notify_all();
  if (hook) hook(*seen);
}

// ---------------------------------------------------------------- OctoPrint

FakeOctoPrint::FakeOctoPrint() { start(); }
// Stops here, not just in the base destructor: by then this class's members and its answer would
// be gone while handlers could still call them.
FakeOctoPrint::~FakeOctoPrint() { stop(); }

void FakeOctoPrint::set_job_json(std::string json) {
  std::lock_guard lock(state_mutex_);
  job_json_ = std::move(json);
  // Ends a cancel in progress, or a later poll would overwrite the new JSON with the cancelled
  // one.
  job_json_cancelled_.reset();
}
void FakeOctoPrint::set_job_json_after_start(std::optional<std::string> json) {
  std::lock_guard lock(state_mutex_);
  job_json_after_start_ = std::move(json);
}
void FakeOctoPrint::cancel_on_printer() {
  std::lock_guard lock(state_mutex_);
  // Unlike the REST cancel, this doesn't look at the state first.
  start_cancel();
}
void FakeOctoPrint::set_cancelling_answers(std::size_t answers) {
  std::lock_guard lock(state_mutex_);
  cancelling_answers_ = answers;
}
void FakeOctoPrint::start_cancel() {
  // The final JSON is worked out before "Cancelling" is written over the current one, and parked
  // until enough polls have been answered.
  job_json_cancelled_ = octoprint_in_state(job_json_, "Operational", true);
  cancelling_left_ = cancelling_answers_;
  if (cancelling_left_ == 0) {
    job_json_ = *job_json_cancelled_;
    job_json_cancelled_.reset();
  } else {
    job_json_ = octoprint_in_state(job_json_, "Cancelling", false);
  }
}

void FakeOctoPrint::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_mutex_);
  api_key_ = std::move(key);
}
void FakeOctoPrint::set_upload_status(int status) {
  std::lock_guard lock(state_mutex_);
  upload_status_ = status;
}
void FakeOctoPrint::set_appkey_token(std::string token) {
  std::lock_guard lock(state_mutex_);
  appkey_token_ = std::move(token);
}
void FakeOctoPrint::set_appkey_decision(std::size_t pending_polls, std::optional<std::string> granted_key) {
  std::lock_guard lock(state_mutex_);
  pending_polls_ = pending_polls;
  granted_key_ = std::move(granted_key);
  // Starts the count afresh, so a new decision gets its full number of pending polls.
  polls_ = 0;
}

ScriptedAnswer FakeOctoPrint::answer(const RecordedRequest& r) {
  std::lock_guard lock(state_mutex_);
  // The plugin and version routes come before the key check, so they answer without a key.
  if (r.path.starts_with("/plugin/appkeys/")) {
    if (r.method == "GET" && r.path == "/plugin/appkeys/probe") return empty_answer(204);
    if (r.method == "POST" && r.path == "/plugin/appkeys/request") {
      return json_answer(201, R"({"app_token":")" + appkey_token_ + R"("})");
    }
    if (r.method == "GET" && r.path == "/plugin/appkeys/request/" + appkey_token_) {
      // Compares, then counts: with pending_polls_ at 2, polls 1 and 2 get 202 and poll 3 gets the
      // decision. The default is the largest size_t, which keeps the request pending.
      if (polls_++ < pending_polls_) return empty_answer(202);
      if (granted_key_) return json_answer(200, R"({"api_key":")" + *granted_key_ + R"("})");
      return empty_answer(404);
    }
    return not_found();
  }
  if (r.method == "GET" && r.path == "/api/version") {
    return json_answer(200, R"({"api":"0.1","server":"1.9.3","text":"OctoPrint 1.9.3"})");
  }
  if (api_key_) {
    auto k = r.header("X-Api-Key");
    if (!k) return json_answer(401, R"({"error":"You don't have the permission to access the requested resource."})");
    if (*k != *api_key_) return json_answer(403, R"({"error":"Invalid API key"})");
  }
  if (r.method == "GET" && r.path == "/api/job") {
    // Built before the countdown, so this poll still shows the old state. With one cancelling
    // answer, the first poll says "Cancelling" and the second "Operational".
    auto a = json_answer(200, job_json_);
    // The counter is above zero here, because start_cancel finishes at once when it is 0; an
    // unsigned 0 would wrap around.
    if (job_json_cancelled_ && --cancelling_left_ == 0) {
      job_json_ = *job_json_cancelled_;
      job_json_cancelled_.reset();
    }
    return a;
  }
  // Job JSON without a readable state counts as "Offline": a cancel gets 409 and an upload starts
  // nothing.
  const std::string state = json_string_at(job_json_, {"state"}).value_or("Offline");
  if (r.method == "POST" && r.path == "/api/job") {
    // A missing or unreadable command compares unequal and ends in the plain 204 below, changing
    // nothing.
    if (json_string_at(r.body, {"command"}) == "cancel") {
      if (!octoprint_operational(state)) return json_answer(409, R"({"error":"Printer is not operational"})");
      if (!octoprint_printing_or_paused(state)) {
        return json_answer(409, R"({"error":"Printer is neither printing nor paused"})");
      }
      // Not cancel_on_printer, which would lock state_mutex_ a second time.
      start_cancel();
    }
    return empty_answer(204);
  }
  if (r.method == "POST" && r.path == "/api/files/local") {
    // A refused upload returns before the job JSON can change.
    if (upload_status_ < 200 || upload_status_ > 299)
      return json_answer(upload_status_, R"({"error":"upload refused"})");
    // Kept either way; selected and printed only on an idle, connected printer.
    const bool starts = state == "Operational";
    // Without a follow-up JSON the job stays "Operational" although the reply says the print took
    // effect, so the next upload starts too.
    if (starts && job_json_after_start_) job_json_ = *job_json_after_start_;
    const std::string name = json_escape(uploaded_name(r));
    const std::string effective = starts ? "true" : "false";
    return json_answer(upload_status_, R"({"done":true,"effectivePrint":)" + effective + R"(,"effectiveSelect":)" +
                                           effective + R"(,"files":{"local":{"name":")" + name +
                                           R"(","origin":"local","path":")" + name + R"("}}})");
  }
  return not_found();
}

// ---------------------------------------------------------------- Moonraker

FakeMoonraker::FakeMoonraker() { start(); }
FakeMoonraker::~FakeMoonraker() { stop(); }

void FakeMoonraker::set_objects_json(std::string json) {
  std::lock_guard lock(state_mutex_);
  objects_json_ = std::move(json);
}
void FakeMoonraker::set_objects_json_after_start(std::optional<std::string> json) {
  std::lock_guard lock(state_mutex_);
  objects_json_after_start_ = std::move(json);
}
void FakeMoonraker::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_mutex_);
  api_key_ = std::move(key);
}
void FakeMoonraker::emergency_stop() {
  std::lock_guard lock(state_mutex_);
  shut_down();
}
void FakeMoonraker::shut_down() {
  auto objects = json::parse(objects_json_);
  // Objects that don't parse as a JSON object are left as they are.
  if (!objects || objects->object() == nullptr) return;
  // Built as JSON values, not pasted text, because the message holds line breaks and quotes.
  json::Value::Object webhooks{{"state", json::Value("shutdown")}, {"state_message", json::Value(kKlipperM112Message)}};
  auto& members = *objects->object();
  // Removes the old entry first, so the key isn't there twice after the push.
  std::erase_if(members, [](const json::Member& m) { return m.key == "webhooks"; });
  members.push_back({"webhooks", json::Value(std::move(webhooks))});
  objects_json_ = json::to_text(*objects);
}

void FakeMoonraker::set_upload_flags(bool print_started, bool print_queued, bool under_result) {
  std::lock_guard lock(state_mutex_);
  // Overrides both flags for later uploads, whatever the objects say.
  upload_flags_ = UploadFlags{print_started, print_queued};
  under_result_ = under_result;
}

void FakeMoonraker::set_upload_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_mutex_);
  upload_delay_ = delay;
}

void FakeMoonraker::set_print_on_upload(bool on) {
  std::lock_guard lock(state_mutex_);
  print_on_upload_ = on;
}

bool FakeMoonraker::wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  // Waits on state_mutex_ with its own condition variable, apart from the base class's. Refused
  // uploads and those given a scripted reply aren't counted.
  return uploads_cv_.wait_for(lock, timeout, [&] { return uploads_taken_ >= count; });
}

std::size_t FakeMoonraker::prints_started() const {
  std::lock_guard lock(state_mutex_);
  return prints_started_;
}

ScriptedAnswer FakeMoonraker::answer(const RecordedRequest& r) {
  std::lock_guard lock(state_mutex_);
  if (api_key_) {
    auto k = r.header("X-Api-Key");
    // A missing key and a wrong one get the same 401, unlike in the OctoPrint fake.
    if (!k || *k != *api_key_) return json_answer(401, R"({"error":{"code":401,"message":"Unauthorized"}})");
  }
  if (r.method == "GET" && r.path == "/printer/objects/query") {
    // The objects are pasted in unparsed, so what a test sets goes out as it stands.
    return json_answer(200, R"({"result":{"eventtime":1234.5,"status":)" + objects_json_ + "}}");
  }
  if (r.method == "GET" && r.path == "/server/info") {
    return json_answer(200,
                       R"({"result":{"klippy_connected":true,"klippy_state":"ready","moonraker_version":"v0.8.0"}})");
  }
  if (r.method == "POST" && r.path == "/server/files/upload") {
    const std::string name = uploaded_name(r);
    // Absent fields count as ready and idle, so even empty objects let an upload start its print.
    const std::string klippy = json_string_at(objects_json_, {"webhooks", "state"}).value_or("ready");
    const std::string printing = json_string_at(objects_json_, {"print_stats", "state"}).value_or("standby");
    const bool busy = printing == "printing" || printing == "paused";
    // Just the file being printed is refused; another name is accepted during a print but not
    // started.
    if (busy && json_string_at(objects_json_, {"print_stats", "filename"}) == name) {
      // Moonraker v0.10 says why only in its log (and, when verbose, in "traceback").
      return json_answer(403, R"({"error":{"code":403,"message":"Forbidden"}})");
    }
    // Ready and "standby" give started true; "printing" another file gives false. Queued is true
    // only through set_upload_flags.
    const UploadFlags f = upload_flags_ ? *upload_flags_ : UploadFlags{klippy == "ready" && !busy, false};
    // Applied first, so when print_on_upload_ also takes effect below, its objects replace these.
    if (f.print_started && objects_json_after_start_) objects_json_ = *objects_json_after_start_;
    std::string flags = std::string(R"("print_started":)") + (f.print_started ? "true" : "false") +
                        R"(,"print_queued":)" + (f.print_queued ? "true" : "false");
    std::string item = R"("item":{"path":")" + json_escape(name) + R"(","root":"gcodes"},"action":"create_file")";
    bool print = false;
    // The form field must be exactly "true"; one matching part is enough.
    for (const auto& p : r.parts) print |= p.name == "print" && p.data == "true";
    // Goes by the flag in the reply, even if the request didn't ask for a print.
    if (f.print_started) ++prints_started_;
    // A printer that didn't start the print (busy, not ready) goes on as it was.
    if (print && print_on_upload_ && f.print_started) {
      objects_json_ = R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":")" +
                      json_escape(name) + R"(","print_duration":0.0,"message":""},"virtual_sdcard":{"progress":0.0}})";
    }
    ++uploads_taken_;
    uploads_cv_.notify_all();
    auto a =
        json_answer(201, under_result_ ? "{\"result\":{" + item + "," + flags + "}}" : "{" + item + "," + flags + "}");
    // Handed to handle, which waits after state_mutex_ is released; sleeping here would block
    // setters and other requests.
    a.delay = upload_delay_;
    return a;
  }
  // Acknowledges without touching the objects; a test moves them itself.
  if (r.method == "POST" && r.path == "/printer/print/cancel") return json_answer(200, R"({"result":"ok"})");
  if (r.method == "POST" && r.path == "/printer/emergency_stop") {
    // Not emergency_stop, since this thread already holds state_mutex_.
    shut_down();
    return json_answer(200, R"({"result":"ok"})");
  }
  return json_answer(404, R"({"error":{"code":404,"message":"Not Found"}})");
}

}  // namespace vesk::fakes
