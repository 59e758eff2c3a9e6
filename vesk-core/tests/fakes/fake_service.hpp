#pragma once
// A fake Quillforge service on 127.0.0.1 (ephemeral ports unless told otherwise), speaking the
// service API as the program uses it: pairing with a poll that stays pending until the test
// approves, denies or expires it; unlink; the event stream as server-sent events that the test
// pushes (whole events, raw bytes, comments, an end, a dropped connection, or silence); the
// printer and job lists; one job with its file link; file downloads on the same origin or on a
// second port (expired links, slow and stalled bodies); the report. Every request is recorded
// (method, path, headers, raw body, arrival time). Any path can be given scripted answers
// (401, 404, 410, 500 with a body, a body that breaks off) that win over the normal behaviour.
//
// Typical use:
//   vesk::fakes::FakeService svc;                        // started on construction
//   svc.set_printers(R"([{"id":"p1","kind":"moonraker","name":"Voron"}])");
//   svc.add_job({.id = "j1", .file_bytes = "G28\n"});
//   ... new ApiClient for svc.base_url() ...
//   svc.wait_for_event_connections(1, 5s);
//   svc.push_event("job", R"({"jobId":"j1"})");
//   auto reqs = svc.requests_to("/api/vesk/report");

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vesk::fakes {

struct ServiceRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  bool other_origin = false;  // arrived at the second port

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServiceReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before answering (ended early by stop)
  // Announce body.size() + 100 bytes, send the body, then drop the connection.
  bool broken_body = false;
  // Announce body.size() + 100 bytes, send the body, then keep the connection silent until
  // the fake stops (shows whether a client waits for a body it shouldn't read).
  bool hold_open = false;
};

struct FakeJob {
  std::string id;
  std::string action = "print";
  std::string status = "queued";
  std::optional<std::string> printer_json;  // a PrinterConfig object, written as given
  std::optional<std::string> slicer;
  std::optional<std::string> expires_at;
  std::string file_name = "benchy.gcode";
  std::string file_format = "gcode";
  std::string file_bytes = "G28\n";
  std::optional<std::uint64_t> file_size;  // written as the record's size when set
  std::optional<std::string> file_url;     // used as is instead of the fake's own link
  bool file_on_other_origin = false;       // the link points at the second port
  int expired_links = 0;                   // the first N links handed out answer 403
  std::size_t chunk_size = 64 * 1024;
  std::chrono::milliseconds chunk_delay{0};  // pause before every chunk after the first
  std::optional<std::size_t> stall_after;    // send this many bytes, then go silent
  // The file host answers this status (with a short text body) instead of the file.
  std::optional<int> file_refused_with;
  // The service's own link answers 302 to the same file on the second port.
  bool redirect_to_other_origin = false;
  bool chunked = false;  // no Content-Length: the body is sent chunked
  bool endless = false;  // chunked, and after the file's bytes filler follows without end
};

struct PairSettings {
  std::string pair_id = "pair-1";
  std::string code = "QF-7K2D";
  std::string poll_secret = "poll-secret-1";
  std::optional<std::string> verification_url;  // default: the fake's own approval page
  std::uint64_t expires_in = 600;
  std::optional<std::uint64_t> interval = 2;  // none: the key is left out
};

enum class PairState { pending, approved, denied, expired };

struct FakeServiceOptions {
  int port = 0;        // 0: any free port
  int other_port = 0;  // the second origin
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();

  // Ends every open connection (streams, held answers) and stops both servers.
  void stop();

  std::string base_url() const;          // "http://127.0.0.1:{port}"
  std::string other_origin_url() const;  // the second port
  int port() const { return port_; }
  int other_port() const { return other_port_; }

  // ---- What arrived ----
  std::vector<ServiceRequest> requests() const;
  std::vector<ServiceRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until at least `n` requests to `path` have arrived; false on time-out.
  bool wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // ---- Scripted answers ----
  // Answers the next request to `path` (decoded, no query) with `reply`, once; several queue.
  void script(std::string path, ServiceReply reply);
  // Answers every request to `path` with `reply` until cleared (after the queued ones).
  void script_always(std::string path, ServiceReply reply);
  void clear_scripts();

  // ---- Bearer ----
  // When set, endpoints with a bearer want exactly "Bearer {token}" and answer 401 otherwise.
  // Unset (the start): any request is accepted. Approving a pairing sets it.
  void set_token(std::optional<std::string> token);
  // After an unlink every bearer endpoint answers 401 until the next set_token or approval.
  bool unlinked() const;

  // ---- Pairing ----
  void set_pairing(PairSettings settings);
  PairState pair_state() const;
  void approve(std::string agent_id, std::string token, std::string account_name);
  void deny();
  void expire();

  // ---- Event stream ----
  // Pushes go to the newest open stream (or wait for the next one); a new connection ends
  // the older ones.
  void push_event(std::string_view name, std::string_view data);
  void push_raw(std::string bytes);
  void push_comment(std::string_view text);
  void end_stream();   // the body ends properly
  void drop_stream();  // the connection breaks off mid-body
  std::size_t event_connections() const;
  bool wait_for_event_connections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until everything pushed so far has been written to a stream.
  bool wait_for_pushes_sent(std::chrono::milliseconds timeout) const;

  // ---- Printers, jobs, report ----
  void set_printers(std::string json_array);
  void add_job(FakeJob job);
  void set_job_status(std::string_view id, std::string status);
  void remove_job(std::string_view id);
  // The link that the next fetch of the job would hand out.
  std::string file_link(std::string_view id, int generation) const;
  // reportIn in the report's answer; none leaves the key out.
  void set_report_in(std::optional<std::uint64_t> seconds);
  std::vector<std::string> report_bodies() const;

  // ---- Controls of a program built on the fake ----
  // Asked for every request under /control/ that the fake doesn't answer itself, on the
  // server's thread and with no lock held; its reply is sent, none leaves the usual 404.
  void set_control_handler(std::function<std::optional<ServiceReply>(const ServiceRequest&)> handler);

 private:
  struct StreamItem {
    enum class Kind { bytes, end, drop } kind;
    std::string bytes;
  };

  void handle(bool other, const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res);
  void route_other(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req) const;
  void serve_events(httplib::Response& res);
  void serve_file(bool other, const std::string& rest, httplib::Response& res);
  void apply(const ServiceReply& reply, httplib::Response& res);
  std::string job_json(const FakeJob& job, int generation) const;
  void push(StreamItem item);
  // Waits until stop or `d`; false when stopping.
  bool hold(std::chrono::milliseconds d);

  FakeServiceOptions options_;
  std::unique_ptr<httplib::Server> main_;
  std::unique_ptr<httplib::Server> other_;
  std::thread main_thread_;
  std::thread other_thread_;
  int port_ = 0;
  int other_port_ = 0;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<ServiceRequest> requests_;
  std::map<std::string, std::deque<ServiceReply>> once_;
  std::map<std::string, ServiceReply> always_;
  std::optional<std::string> token_;
  bool unlinked_ = false;
  PairSettings pairing_;
  PairState pair_state_ = PairState::pending;
  std::string approved_agent_id_, approved_token_, approved_account_;
  std::deque<StreamItem> stream_;
  std::uint64_t stream_generation_ = 0;
  std::size_t event_connections_ = 0;
  std::string printers_json_ = "[]";
  std::vector<FakeJob> jobs_;
  std::map<std::string, int> job_fetches_;
  std::optional<std::uint64_t> report_in_;
  std::vector<std::string> reports_;
  std::function<std::optional<ServiceReply>(const ServiceRequest&)> control_handler_;
};

}  // namespace vesk::fakes
