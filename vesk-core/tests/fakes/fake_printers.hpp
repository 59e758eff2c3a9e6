#pragma once
// Fake PrusaLink, OctoPrint and Moonraker servers on 127.0.0.1 (an ephemeral port), speaking
// enough of each printer's HTTP interface for the adapters, the printer checks, the job runner
// and the discovery probes. Each records every request (method, target, headers, body, and the
// parts of a multipart body) and answers from a scripted state; answers can be replaced per
// route, once or until cleared, and delayed.
//
// Bodies are received streaming: only the first `kKeptBodyBytes` of a body (or of a part) are
// kept, with the full size and a SHA-256 of everything, so a huge upload costs no memory here.
//
// Typical use:
//   vesk::fakes::FakePrusaLink printer;            // started on construction
//   printer.set_status_json(R"({"printer":{"state":"PRINTING"}})");
//   ... point an adapter at printer.host() / printer.port() ...
//   auto reqs = printer.requests();                // what arrived, in order

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

inline constexpr std::size_t kKeptBodyBytes = 1024u * 1024u;

struct RecordedPart {
  std::string name;
  std::string filename;  // as sent in Content-Disposition (empty when there is none)
  std::string content_type;
  std::string data;        // the first kKeptBodyBytes
  std::uint64_t size = 0;  // the full size
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path with its query, still percent-encoded
  std::string path;    // the target without its query (still encoded)
  std::string query;   // after '?', empty when none
  // In arrival order. Note: httplib percent-decodes header values ("%20" arrives as " ").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the first kKeptBodyBytes (raw body, also for multipart)
  std::uint64_t body_size = 0;
  std::string body_sha256;          // hex digest of the whole raw body
  std::vector<RecordedPart> parts;  // a multipart body's parts, in order
  int answered_status = 0;          // what the fake answered

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (ended early when the fake stops).
  std::chrono::milliseconds delay{0};
};

// The common server. Subclasses give the printer's own behaviour in `answer`.
class FakePrinter {
 public:
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  virtual ~FakePrinter();

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // Stops listening; later connections are refused. Idempotent; the destructor calls it.
  void stop();
  // How long an idle kept-alive connection stays open (cpp-httplib's default: 5 s). Each one
  // holds a worker that polls it every 10 ms meanwhile, so keep it short where there are many.
  void set_keep_alive(std::chrono::seconds idle);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests were answered, at most `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The next request of `method` to `path` (the encoded path, no query) gets `answer`
  // instead of the built-in one; several pushes are used up in order.
  void push_answer(std::string method, std::string path, ScriptedAnswer answer);
  // Every request of `method` to `path` gets `answer` until `clear_answer`.
  void set_answer(std::string method, std::string path, ScriptedAnswer answer);
  void clear_answer(const std::string& method, const std::string& path);

  // Called with every request once it is answered and recorded, before the answer goes out, on
  // the server's thread and with no lock held: for programs that act on what arrives.
  void set_request_hook(std::function<void(const RecordedRequest&)> hook);

  // Takes the first `bytes` of each request body and then reads no more until the fake stops,
  // as a printer whose storage hung: the sender's buffers fill up and nothing more goes out.
  // None (the default): every body is read whole.
  void stop_reading_bodies_after(std::optional<std::uint64_t> bytes);

 protected:
  FakePrinter();
  // Binds and starts serving; subclasses call it at the end of their constructor.
  void start();
  // The printer's own answer to a request whose body has been received.
  virtual ScriptedAnswer answer(const RecordedRequest& request) = 0;

  mutable std::mutex state_mutex_;  // guards the subclasses' scripted state

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const void* reader);
  bool wait_delay(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedAnswer>> once_;
  std::map<std::pair<std::string, std::string>, ScriptedAnswer> sticky_;
  std::function<void(const RecordedRequest&)> request_hook_;
  std::optional<std::uint64_t> read_limit_;
};

// OctoPrint: GET /api/job, POST /api/job (commands), POST /api/files/local (multipart),
// GET /api/version, and the application-keys plugin (GET /plugin/appkeys/probe,
// POST /plugin/appkeys/request, GET /plugin/appkeys/request/{token}). With a key set, the REST
// routes need it in "X-Api-Key": none gives 401, a wrong one 403. The plugin routes need none.
// As OctoPrint does, by the state in the job answer: an upload starts its print only when the
// state is "Operational" (else 201 with effectivePrint and effectiveSelect false); a cancel
// while nothing prints or is paused gets 409 "Printer is neither printing nor paused" (or
// "Printer is not operational" with no printer connected). A cancel of a print, from the
// REST interface or `cancel_on_printer`, goes as in OctoPrint 1.10.3: the state "Cancelling"
// (progress as it was) for a while, then "Operational" with every progress field null and
// the file still selected.
class FakeOctoPrint : public FakePrinter {
 public:
  FakeOctoPrint();
  ~FakeOctoPrint() override;

  // The user cancels the print on OctoPrint itself (its web page or the printer's screen).
  void cancel_on_printer();
  // How many job answers show "Cancelling" after a cancel before "Operational" (default 1;
  // 0: a poll that misses the window).
  void set_cancelling_answers(std::size_t answers);

  void set_job_json(std::string json);
  // The job answer once an upload has started its print, e.g. "Operational" at completion
  // 100 for a print over before the first look; none leaves the job answer as it is.
  void set_job_json_after_start(std::optional<std::string> json);
  void set_api_key(std::optional<std::string> key);
  void set_upload_status(int status);  // default 201
  // Application keys: the token handed out, and what its polls answer: `pending_polls` times
  // 202, then 200 with `granted_key`, or 404 when no key is given (the user said no).
  void set_appkey_token(std::string token);
  void set_appkey_decision(std::size_t pending_polls, std::optional<std::string> granted_key);

 protected:
  ScriptedAnswer answer(const RecordedRequest& request) override;

 private:
  void start_cancel();  // with state_mutex_ held
  std::string job_json_ =
      R"({"job":{"file":{"name":null}},"progress":{"completion":null,"printTimeLeft":null},"state":"Operational"})";
  std::optional<std::string> job_json_after_start_;
  // Set while a cancel runs: what the job answer becomes once "Cancelling" is over.
  std::optional<std::string> job_json_cancelled_;
  std::size_t cancelling_answers_ = 1;
  std::size_t cancelling_left_ = 0;
  std::optional<std::string> api_key_;
  int upload_status_ = 201;
  std::string appkey_token_ = "app-token-1";
  std::size_t pending_polls_ = static_cast<std::size_t>(-1);
  std::optional<std::string> granted_key_;
  std::size_t polls_ = 0;
};

// Klipper's webhooks.state_message after M112, as it sends it.
inline constexpr std::string_view kKlipperM112Message =
    "Shutdown due to M112 command\nOnce the underlying issue is corrected, use the\n\"FIRMWARE_RESTART\" command to "
    "reset the firmware, reload the\nconfig, and restart the host software.\nPrinter is shutdown\n";

// Moonraker: GET /printer/objects/query, POST /server/files/upload (multipart),
// POST /printer/print/cancel, POST /printer/emergency_stop, GET /server/info. With a key set, every route needs it in
// "X-Api-Key" (401 otherwise). As Moonraker does, by the objects: an upload of the file being
// printed (print_stats filename while printing or paused) gets 403 with the message
// "Forbidden" (the reason, "File is loaded, upload not permitted", is only in Moonraker's
// log); an upload starts its print (print_started) only when Klipper is ready and
// nothing prints or is paused.
class FakeMoonraker : public FakePrinter {
 public:
  FakeMoonraker();
  ~FakeMoonraker() override;

  // The objects under result.status of a query answer, e.g.
  // {"webhooks":{"state":"ready"},"print_stats":{"state":"standby"},"virtual_sdcard":{"progress":0}}.
  void set_objects_json(std::string json);
  // The objects once an upload has started its print, e.g. print_stats "complete" for a print
  // over before the first look; none leaves the objects as they are.
  void set_objects_json_after_start(std::optional<std::string> json);
  void set_api_key(std::optional<std::string> key);
  // Klipper's emergency stop (M112 at the printer, or POST /printer/emergency_stop): webhooks
  // "shutdown" with Klipper's own hard-wrapped message, kKlipperM112Message.
  void emergency_stop();
  // The upload answer's flags, in place of the ones the objects give; `under_result` puts
  // them inside "result" as Moonraker does.
  void set_upload_flags(bool print_started, bool print_queued, bool under_result = true);
  // Wait this long between taking an upload in whole and answering it.
  void set_upload_delay(std::chrono::milliseconds delay);
  // An upload with print=true that starts its print (print_started) also moves the objects to
  // printing it at progress 0.
  void set_print_on_upload(bool on);
  // Waits until `count` uploads have been taken in whole (before their answer), at most `timeout`.
  bool wait_for_uploads(std::size_t count, std::chrono::milliseconds timeout) const;
  // How many upload answers said print_started: the prints this printer began.
  std::size_t prints_started() const;

 protected:
  ScriptedAnswer answer(const RecordedRequest& request) override;

 private:
  void shut_down();  // with state_mutex_ held
  std::chrono::milliseconds upload_delay_{0};
  bool print_on_upload_ = false;
  std::size_t uploads_taken_ = 0;
  std::size_t prints_started_ = 0;
  mutable std::condition_variable uploads_cv_;
  std::string objects_json_ =
      R"({"webhooks":{"state":"ready","state_message":"Printer is ready"},"print_stats":{"state":"standby","filename":"","print_duration":0.0,"message":""},"virtual_sdcard":{"progress":0.0}})";
  std::optional<std::string> objects_json_after_start_;
  std::optional<std::string> api_key_;
  struct UploadFlags {
    bool print_started = true;
    bool print_queued = false;
  };
  std::optional<UploadFlags> upload_flags_;
  bool under_result_ = true;
};

}  // namespace vesk::fakes

// The fake PrusaLink is declared beside its own behaviour.
#include "fakes/fake_prusalink.hpp"
