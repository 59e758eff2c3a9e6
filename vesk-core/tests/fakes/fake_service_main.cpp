// The fake Quillforge service as a program, for trying the agent by hand:
//   vesk-fake-service [--port N] [--printers N] [--printer-ports P1,P2,...] [--jobs N]
//                     [--latest-version V]
// then run the program with QUILLFORGE_URL set to the printed address. The account's printers
// (ids printer-1, printer-2, ...) are Moonraker, OctoPrint, PrusaLink and Bambu Connect in turn,
// on 127.0.0.1 at the given ports (7125, 7126, ... unless told). The approval page of a pairing
// has Link and Don't link buttons; /dashboard/printers is a small page of the account's
// printers; the update manifest names version V (0.0.0 unless told) and offers no file.
// A print job for a printer of the account (the first Moonraker unless told) is sent, and one
// (the last one sent unless told) cancelled, with
//   vesk-fake-service send-job http://127.0.0.1:N [--printer printer-2]
//   vesk-fake-service cancel-job http://127.0.0.1:N [--job job-1]
// and any event can be pushed with
//   curl -X POST --data '{"jobId":"job-1"}' 'http://127.0.0.1:N/control/event?name=job'

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"
#include "json/writer.hpp"

namespace {

using namespace std::chrono_literals;

int usage() {
  std::fprintf(stderr,
               "usage: vesk-fake-service [--port N] [--printers N] [--printer-ports P1,P2,...] [--jobs N]\n"
               "                         [--latest-version V]\n"
               "       vesk-fake-service send-job URL [--printer ID]\n"
               "       vesk-fake-service cancel-job URL [--job ID]\n"
               "The printer ids are printer-1, printer-2, ... (as many as --printers), the job ids\n"
               "job-1, job-2, ... in the order they were sent.\n");
  return 2;
}

std::optional<int> number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

bool number_arg(int argc, char** argv, int& i, int& out) {
  if (i + 1 >= argc) return false;
  auto v = number(argv[i + 1]);
  if (!v) return false;
  out = *v;
  ++i;
  return true;
}

bool ports_arg(int argc, char** argv, int& i, std::vector<int>& out) {
  if (i + 1 >= argc) return false;
  std::string list = argv[++i];
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    auto v = number(list.substr(start, comma == std::string::npos ? comma : comma - start).c_str());
    if (!v || *v == 0) return false;
    out.push_back(*v);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// A sub-command: asks the running fake at `url` for `path` with the query (`option`'s value
// under `key`) and says what it answered.
int control_command(int argc, char** argv, const char* path, const char* option, const char* key) {
  if (argc < 3) return usage();
  std::string url = argv[2];
  std::string value;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0 && i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage();
    }
  }
  httplib::Client client(url);
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  httplib::Params params;
  if (!value.empty()) params.emplace(key, value);
  auto res = client.Post(httplib::append_query_params(path, params));
  if (!res) {
    std::fprintf(stderr, "%s: no answer from %s (%s)\n", argv[1], url.c_str(), httplib::to_string(res.error()).c_str());
    return 1;
  }
  std::fputs(res->body.c_str(), res->status == 200 ? stdout : stderr);
  return res->status == 200 ? 0 : 1;
}

struct AccountPrinter {
  std::string id, kind, name;
  std::string object;  // its PrinterConfig as the service writes it
};

// The account's jobs as the service makes them: a small print file for one printer of the account.
class Jobs {
 public:
  Jobs(vesk::fakes::FakeService& service, std::vector<AccountPrinter> printers)
      : service_(service), printers_(std::move(printers)) {}

  // A new queued job for the printer (the first Moonraker printer when `printer_id` is empty):
  // "{job id} ({file name}) to {printer name}", or nothing when the account has no such printer.
  std::optional<std::string> add(const std::string& printer_id) {
    const AccountPrinter* printer = nullptr;
    for (const auto& p : printers_) {
      if (printer_id.empty() ? p.kind == "moonraker" : p.id == printer_id) {
        printer = &p;
        break;
      }
    }
    if (printer == nullptr) return std::nullopt;
    vesk::fakes::FakeJob job;
    {
      std::lock_guard lock(m_);
      job.id = "job-" + std::to_string(++count_);
      job.file_name = "cube-" + std::to_string(count_) + ".gcode";
    }
    job.printer_json = printer->object;
    job.file_bytes = "; a small test print\nG28\nG1 Z5 F3000\n";
    std::string what = job.id + " (" + job.file_name + ") to " + printer->name;
    {
      std::lock_guard lock(m_);
      sent_.push_back(job.id);
    }
    service_.add_job(std::move(job));
    return what;
  }

  // The account's printers as a user picks one: "printer-1 (Printer 1, moonraker), ...".
  std::string printer_list() const {
    std::string list;
    for (const auto& p : printers_) list += (list.empty() ? "" : ", ") + p.id + " (" + p.name + ", " + p.kind + ")";
    return list.empty() ? "none" : list;
  }

  // POST /control/job[?printer=ID]: a new job, announced on the event stream.
  // POST /control/cancel[?job=ID]: the job cancelled, as the service's Cancel does.
  std::optional<vesk::fakes::ServiceReply> control(const vesk::fakes::ServiceRequest& req) {
    if (req.method == "POST" && req.path == "/control/cancel") return cancel(req);
    if (req.method != "POST" || req.path != "/control/job") return std::nullopt;
    httplib::Params params;
    httplib::detail::parse_query_text(req.query, params);
    auto it = params.find("printer");
    const std::string printer_id = it == params.end() ? "" : it->second;
    vesk::fakes::ServiceReply reply;
    reply.content_type = "text/plain";
    auto what = add(printer_id);
    if (!what) {
      reply.status = 404;
      reply.body = (printer_id.empty() ? std::string("the account has no Moonraker printer")
                                       : "the account has no printer " + printer_id) +
                   "; its printers: " + printer_list() + "\n";
      return reply;
    }
    const std::string id = what->substr(0, what->find(' '));
    service_.push_event("job", "{\"jobId\":" + vesk::json::quote(id) + "}");
    reply.body = "sent " + *what + "\n";
    return reply;
  }

 private:
  std::optional<vesk::fakes::ServiceReply> cancel(const vesk::fakes::ServiceRequest& req) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.query, params);
    auto it = params.find("job");
    std::string id = it == params.end() ? "" : it->second;
    std::string sent;
    bool known = false;
    {
      std::lock_guard lock(m_);
      if (id.empty() && !sent_.empty()) id = sent_.back();
      for (const auto& s : sent_) {
        known = known || s == id;
        sent += (sent.empty() ? "" : ", ") + s;
      }
    }
    vesk::fakes::ServiceReply reply;
    reply.content_type = "text/plain";
    if (!known) {
      reply.status = 404;
      reply.body = sent.empty() ? std::string("no job has been sent yet\n")
                                : "there is no job " + id + "; the jobs sent: " + sent + "\n";
      return reply;
    }
    service_.set_job_status(id, "cancelled");
    service_.push_event("cancel", "{\"jobId\":" + vesk::json::quote(id) + "}");
    reply.body = "cancelled " + id + "\n";
    return reply;
  }

  vesk::fakes::FakeService& service_;
  const std::vector<AccountPrinter> printers_;
  mutable std::mutex m_;
  int count_ = 0;
  std::vector<std::string> sent_;
};

// The service's printers page, as small as the demo needs: the account's printers.
std::string printers_page(const std::vector<AccountPrinter>& printers) {
  std::string rows;
  for (const auto& p : printers) rows += "<li>" + p.name + " <small>(" + p.kind + ", " + p.id + ")</small></li>\n";
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Printers - fake Quillforge</title>"
         "</head>\n<body><h1>Your printers</h1>\n<p>The fake Quillforge service's account has these printers; "
         "a new one is added in the real service's dashboard.</p>\n<ul>\n" +
         rows + "</ul>\n</body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "send-job") == 0)
    return control_command(argc, argv, "/control/job", "--printer", "printer");
  if (argc > 1 && std::strcmp(argv[1], "cancel-job") == 0)
    return control_command(argc, argv, "/control/cancel", "--job", "job");

  int port = 0, printers = 2, jobs = 1;
  std::string latest_version = "0.0.0";
  std::vector<int> ports;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool ok = false;
    if (a == "--port") ok = number_arg(argc, argv, i, port);
    if (a == "--printers") ok = number_arg(argc, argv, i, printers);
    if (a == "--printer-ports") ok = ports_arg(argc, argv, i, ports);
    if (a == "--jobs") ok = number_arg(argc, argv, i, jobs);
    if (a == "--latest-version" && i + 1 < argc) {
      latest_version = argv[++i];
      ok = !latest_version.empty();
    }
    if (!ok) return usage();
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vesk::fakes::FakeService service({.port = port});
  std::vector<AccountPrinter> account;
  std::string list = "[";
  const char* kinds[] = {"moonraker", "octoprint", "prusalink", "bambu_connect"};
  for (int i = 0; i < printers; ++i) {
    const auto n = static_cast<std::size_t>(i);
    AccountPrinter p;
    p.id = "printer-" + std::to_string(i + 1);
    p.kind = kinds[i % 4];
    p.name = "Printer " + std::to_string(i + 1);
    const int printer_port = n < ports.size() ? ports[n] : 7125 + i;
    p.object = "{\"id\":\"" + p.id + "\",\"kind\":\"" + p.kind + "\",\"name\":\"" + p.name +
               "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) + "}";
    if (i > 0) list += ",";
    list += p.object;
    account.push_back(std::move(p));
  }
  list += "]";
  service.set_printers(list);
  service.script_always("/dashboard/printers",
                        {.status = 200, .body = printers_page(account), .content_type = "text/html"});
  // The release this program runs is the latest: the update check finds nothing to offer.
  service.script_always("/vesk/latest.json", {.status = 200,
                                              .body = "{\"version\":" + vesk::json::quote(latest_version) +
                                                      ",\"notes\":\"The latest release.\",\"platforms\":{}}"});
  Jobs account_jobs(service, std::move(account));
  for (int i = 0; i < jobs; ++i) {
    if (!account_jobs.add("")) break;
  }
  service.set_control_handler(
      [&account_jobs](const vesk::fakes::ServiceRequest& req) { return account_jobs.control(req); });
  service.set_report_in(30);

  std::printf("fake Quillforge service at %s (files also at %s)\n", service.base_url().c_str(),
              service.other_origin_url().c_str());
  std::fflush(stdout);

  // A comment now and then keeps a quiet event stream alive: the program takes 60 seconds
  // without data for a lost connection.
  const timespec keep_alive{.tv_sec = 20, .tv_nsec = 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &keep_alive);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (service.event_connections() > 0 && service.wait_for_pushes_sent(0ms)) service.push_comment("keep-alive");
  }
  service.stop();
  return 0;
}
