/*
 * Answers PrusaLink's HTTP API from state held in memory, in one of two flavours. Each request
 * enters at answer(), which takes state_mutex_ once, serves the version, has check_auth() test the
 * credentials and then hands over to the flavour's own function. The functions called from there
 * run with the mutex held and take no lock themselves, while the setters and getters lock for each
 * call, so a test can change the printer between two requests. The prusalink_0_8 state has no
 * timer: status reads and start_print() move it on.
 */
#include "fakes/fake_prusalink.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include "fakes/answers.hpp"

namespace vesk::fakes {
namespace {

using answers::empty_answer;
using answers::json_answer;
using answers::lower;
using answers::not_found;

// PrusaLink's error answers are plain text for a client that asks for nothing else.
ScriptedAnswer text_answer(int status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.content_type = "text/plain";
  return a;
}

// The fake's own digest arithmetic, written apart from the program's so the two check each other.
std::string hash_hex(const std::string& algorithm, const std::string& data) {
  std::string base = lower(algorithm);
  if (base.ends_with("-sess")) base.resize(base.size() - 5);
  // sha-512-256 is SHA-512/256, with a 32-byte result, and not plain SHA-512. A name that matches
  // neither SHA form is hashed with MD5.
  const EVP_MD* md = base == "sha-256" ? EVP_sha256() : base == "sha-512-256" ? EVP_sha512_256() : EVP_md5();
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned int i = 0; i < len; ++i) {
    h.push_back(digits[out[i] >> 4]);
    h.push_back(digits[out[i] & 15]);
  }
  return h;
}

// Splits what follows the scheme into names and values, with names lower-cased and quotes taken
// off: username="maker", nc=00000001 gives maker and 00000001. A name that comes twice keeps its
// last value.
std::map<std::string, std::string> parse_auth_params(std::string_view v) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',' || v[i] == '\t')) ++i;
  };
  skip();
  while (i < v.size()) {
    std::size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = lower(v.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    i = eq + 1;
    while (i < v.size() && v[i] == ' ') ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote doesn't end the value.
        // Commas inside quotes are kept too, so the list can't simply be split at commas.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i++]);
      }
      ++i;
    } else {
      while (i < v.size() && v[i] != ',') value.push_back(v[i++]);
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    out[key] = value;
    skip();
  }
  return out;
}

// "a%20b" becomes "a b". A "%" without two hex digits after it is copied as it stands, so "100%"
// comes back unchanged, and "+" isn't turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The start belongs in this constructor: answer() is virtual, and while the base class is being
// built a call wouldn't reach this class.
FakePrusaLink::FakePrusaLink() { start(); }
FakePrusaLink::~FakePrusaLink() { stop(); }

void FakePrusaLink::set_status_json(std::string json) {
  std::lock_guard lock(state_mutex_);
  status_json_ = std::move(json);
}
void FakePrusaLink::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_mutex_);
  api_key_ = std::move(key);
}
void FakePrusaLink::set_digest(std::optional<DigestAccount> account) {
  std::lock_guard lock(state_mutex_);
  digest_ = std::move(account);
}
// Only firmware_answer() reads this. A status outside 200 to 299 also means that the upload is
// neither stored nor printed.
void FakePrusaLink::set_upload_status(int status) {
  std::lock_guard lock(state_mutex_);
  upload_status_ = status;
}
void FakePrusaLink::set_cancel_status(int status) {
  std::lock_guard lock(state_mutex_);
  cancel_status_ = status;
}
std::size_t FakePrusaLink::digest_accepted() const {
  std::lock_guard lock(state_mutex_);
  return digest_accepted_;
}

// Called with state_mutex_ held.
std::optional<ScriptedAnswer> FakePrusaLink::check_auth(const RecordedRequest& request) {
  if (!api_key_ && !digest_) return std::nullopt;
  if (api_key_) {
    // Either credential is enough when both are set: a wrong or absent key falls through to the
    // digest check.
    if (auto k = request.header("X-Api-Key"); k && *k == *api_key_) return std::nullopt;
  }
  if (digest_) {
    if (auto auth = request.header("Authorization"); auth && lower(auth->substr(0, 7)) == "digest ") {
      auto p = parse_auth_params(std::string_view(*auth).substr(7));
      const auto& d = *digest_;
      bool sess = lower(d.algorithm).ends_with("-sess");
      std::string ha1 = hash_hex(d.algorithm, d.username + ":" + d.realm + ":" + d.password);
      if (sess) ha1 = hash_hex(d.algorithm, ha1 + ":" + p["nonce"] + ":" + p["cnonce"]);
      // The response must cover the target as sent. httplib percent-decodes header values, so
      // the uri parameter may arrive decoded.
      std::string ha2 = hash_hex(d.algorithm, request.method + ":" + request.target);
      std::string want = d.qop ? hash_hex(d.algorithm, ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] +
                                                           ":" + p["qop"] + ":" + ha2)
                               : hash_hex(d.algorithm, ha1 + ":" + p["nonce"] + ":" + ha2);
      // The parameters are compared as well as the hash, since the hash is built from the
      // account's own name and realm. Any nonce with the fake's prefix passes, so a client may
      // answer several requests from one challenge. A missing algorithm counts as MD5, the default
      // in the standard.
      bool ok = p["username"] == d.username && p["realm"] == d.realm &&
                (p["uri"] == request.target || p["uri"] == percent_decode(request.target)) &&
                p["nonce"].starts_with("fake-nonce-") && (!d.qop || p["qop"] == "auth") &&
                lower(p["algorithm"].empty() ? "MD5" : p["algorithm"]) == lower(d.algorithm) && p["response"] == want;
      if (ok) {
        ++digest_accepted_;
        return std::nullopt;
      }
    }
    // Reached with no Authorization and also after a failed one, so each refusal carries a new
    // nonce: fake-nonce-1, then fake-nonce-2.
    ScriptedAnswer a = json_answer(401, R"({"title":"Unauthorized"})");
    std::string challenge = "Digest realm=\"" + digest_->realm + "\", nonce=\"fake-nonce-" +
                            std::to_string(++nonce_counter_) + "\", algorithm=" + digest_->algorithm;
    if (digest_->qop) challenge += ", qop=\"auth\"";
    a.headers.emplace_back("WWW-Authenticate", challenge);
    return a;
  }
  return json_answer(401, R"({"title":"Unauthorized"})");
}

ScriptedAnswer FakePrusaLink::answer(const RecordedRequest& r) {
  std::lock_guard lock(state_mutex_);
  // Answered ahead of check_auth(), so a client can tell what it is talking to before it has
  // credentials.
  if (r.method == "GET" && r.path == "/api/version") {
    if (flavor_ == Flavor::prusalink_0_8) {
      return json_answer(200, R"({"api":"2.0.0","server":"0.8.1","text":"PrusaLink","hostname":"prusa-mk3s"})");
    }
    return json_answer(200, R"({"api":"2.0.0","server":"2.1.2","text":"PrusaLink","hostname":"fake-prusa"})");
  }
  if (auto denied = check_auth(r)) return *denied;
  return flavor_ == Flavor::firmware ? firmware_answer(r) : prusalink_answer(r);
}

ScriptedAnswer FakePrusaLink::firmware_answer(const RecordedRequest& r) {
  if (r.method == "GET" && r.path == "/api/v1/status") {
    // With the list {A, B} the answers after a start are A, B, B and so on, because the last entry
    // isn't removed.
    if (prints_started_ > 0 && !after_start_.empty()) {
      std::string next = after_start_.front();
      if (after_start_.size() > 1) after_start_.erase(after_start_.begin());
      return json_answer(200, next);
    }
    return json_answer(200, status_json_);
  }
  if (r.method == "PUT" && r.path.starts_with("/api/v1/files/")) {
    if (upload_status_ >= 200 && upload_status_ <= 299) {
      const std::string path = percent_decode(r.path.substr(std::string_view("/api/v1/files/").size()));
      files_[path] = r.body;
      if (r.header("Print-After-Upload") == "?1") ++prints_started_;
    }
    return empty_answer(upload_status_);
  }
  if (r.method == "POST" && r.path.starts_with("/api/v1/files/")) {
    ++prints_started_;
    return empty_answer(204);
  }
  if (r.method == "DELETE" && r.path.starts_with("/api/v1/job/")) return empty_answer(cancel_status_);
  return not_found();
}

// Reading the status is what moves a print on. With a step of 50 and no print before it, a new job
// reports 0, then 50, then FINISHED at 100, so how fast it ends depends on how often a client
// asks, not on time.
std::string FakePrusaLink::prusalink_status() {
  constexpr std::string_view kStorage = R"("storage":{"path":"/local","name":"local","read_only":false})";
  constexpr std::string_view kTemps = R"("temp_nozzle":24.1,"target_nozzle":0.0,"temp_bed":23.8,"target_bed":0.0)";
  // The end window is checked when somebody asks, and start_print() repeats the check for a client
  // that uploads without reading the status first.
  if (phase_ == Phase::ended && std::chrono::steady_clock::now() - ended_at_ >= end_window_) phase_ = Phase::idle;
  auto job_json = [](const Job& job) {
    return fmt::format(R"("job":{{"id":{},"progress":{},"time_remaining":0,"time_printing":42}})", job.id,
                       job.progress);
  };
  switch (phase_) {
    case Phase::idle: return fmt::format(R"({{{},"printer":{{"state":"IDLE",{}}}}})", kStorage, kTemps);
    // job_ is set whenever the phase is ended or printing, which start_print() and
    // set_previous_print() see to, so it can be dereferenced here.
    case Phase::ended:
      return fmt::format(R"({{{},{},"printer":{{"state":"{}",{}}}}})", job_json(*job_), kStorage,
                         ended_ == Ended::finished ? "FINISHED" : "STOPPED", kTemps);
    case Phase::printing: break;
  }
  // The first answers of a new print still carry the job before it.
  if (stale_left_ > 0 && previous_) {
    --stale_left_;
    return fmt::format(R"({{{},{},"printer":{{"state":"PRINTING",{}}}}})", job_json(*previous_), kStorage, kTemps);
  }
  // Built before the step is added, so the first answer shows 0 and the one that completes the
  // print still says PRINTING.
  std::string s = fmt::format(R"({{{},{},"printer":{{"state":"PRINTING",{}}}}})", job_json(*job_), kStorage, kTemps);
  job_->progress += progress_step_;
  if (job_->progress >= 100) {
    job_->progress = 100;
    phase_ = Phase::ended;
    ended_ = Ended::finished;
    ended_at_ = std::chrono::steady_clock::now();
  }
  return s;
}

// The checks run in this order: storage, name, content type, and only then is the file stored and
// the print tried. An upload refused for its storage or name leaves files_ untouched.
ScriptedAnswer FakePrusaLink::prusalink_upload(const RecordedRequest& r) {
  const std::string rest = r.path.substr(std::string_view("/api/v1/files/").size());
  const auto slash = rest.find('/');
  const std::string storage = rest.substr(0, slash);
  const std::string name = slash == std::string::npos ? std::string() : percent_decode(rest.substr(slash + 1));
  if (storage != "local") {
    return text_answer(404, "Location Not Found: Storage " + storage + " doesn't exist, use local.");
  }
  // Tested on the decoded name, so a "?" sent as %3F is caught. The two-byte entries are UTF-8
  // sequences, matched as whole strings.
  for (std::string_view bad : {"\\", "?", "\"", "%", "\xC2\xAF", "\xC2\xB0", "#", "\xCB\x87"}) {
    if (name.find(bad) != std::string::npos) {
      return text_answer(400, "Forbidden Characters: the file name holds a character that isn't allowed");
    }
  }
  const std::string path = "local/" + name;
  if (r.header("Content-Type") != "text/x.gcode") {
    // The type is read from the final path before the ".part" is moved there.
    if (files_.erase(path) > 0) {
      return text_answer(415, "Unsupported Media Type: File type text/plain is not supported");
    }
    // A repeat of the same upload answers 500 again, because only the ".part" exists and the final
    // path is still free.
    files_[path + ".part"] = r.body;
    return text_answer(500, "Internal Server Error");
  }
  files_[path] = r.body;
  if (r.header("Print-After-Upload") != "?1") return empty_answer(201);
  // The file stays either way.
  return start_print() ? empty_answer(201) : text_answer(409, "Conflict: Not in state to print");
}

bool FakePrusaLink::start_print() {
  if (phase_ == Phase::ended && std::chrono::steady_clock::now() - ended_at_ >= end_window_) phase_ = Phase::idle;
  if (phase_ != Phase::idle) return false;
  previous_ = job_;
  // After job 7 comes job 8. The first print of all is job 1, and it has no stale answers because
  // there is no older job to show.
  job_ = Job{previous_ ? previous_->id + 1 : 1, 0};
  stale_left_ = previous_ ? stale_statuses_ : 0;
  phase_ = Phase::printing;
  ++prints_started_;
  return true;
}

ScriptedAnswer FakePrusaLink::prusalink_answer(const RecordedRequest& r) {
  if (r.method == "GET" && r.path == "/api/v1/status") return json_answer(200, prusalink_status());
  if (r.method == "GET" && r.path == "/api/v1/storage") {
    std::size_t local_files = 0;
    // print_files is the size in bytes of everything under local/, a left-over ".part" included,
    // not a number of files.
    for (const auto& [path, content] : files_) local_files += path.starts_with("local/") ? content.size() : 0;
    return json_answer(
        200, fmt::format(R"({{"storage_list":[{{"name":"PrusaLink gcodes","type":"LOCAL","path":"/local",)"
                         R"("print_files":{},"system_files":0,"free_space":1921681142,"total_space":8589934592,)"
                         R"("available":true,"read_only":false}},{{"name":"SD Card","type":"SDCARD",)"
                         R"("path":"/sdcard","print_files":null,"system_files":null,"free_space":null,)"
                         R"("total_space":null,"available":true,"read_only":true}}]}})",
                         local_files));
  }
  if (r.method == "PUT" && r.path.starts_with("/api/v1/files/")) return prusalink_upload(r);
  if (r.method == "POST" && r.path.starts_with("/api/v1/files/")) {
    // Starts a stored file.
    const std::string path = percent_decode(r.path.substr(std::string_view("/api/v1/files/").size()));
    if (!files_.contains(path)) return text_answer(404, "File Not Found");
    return start_print() ? empty_answer(204) : text_answer(409, "Conflict: Not in state to print");
  }
  if (r.method == "DELETE" && r.path.starts_with("/api/v1/job/")) {
    // Only the running job's exact id can be cancelled. With job 3 running, a DELETE for job 2 is
    // 409, and so is one for job 3 after it has ended. The phase is tested first, since job_ may
    // be empty when idle.
    if (phase_ != Phase::printing || r.path != fmt::format("/api/v1/job/{}", job_->id)) {
      return text_answer(409, "Conflict: Not in state to stop");
    }
    phase_ = Phase::ended;
    ended_ = Ended::stopped;
    ended_at_ = std::chrono::steady_clock::now();
    return empty_answer(204);
  }
  return not_found();
}

void FakePrusaLink::set_flavor(Flavor flavor) {
  std::lock_guard lock(state_mutex_);
  flavor_ = flavor;
}
void FakePrusaLink::set_statuses_after_start(std::vector<std::string> jsons) {
  std::lock_guard lock(state_mutex_);
  after_start_ = std::move(jsons);
}
// An ago longer than the end window makes the printer idle at the next status or start, yet the id
// still counts: if job 41 ended 12 s ago, the status is IDLE and the next print is job 42.
void FakePrusaLink::set_previous_print(std::uint64_t job_id, double progress, Ended how,
                                       std::chrono::milliseconds ago) {
  std::lock_guard lock(state_mutex_);
  job_ = Job{job_id, progress};
  phase_ = Phase::ended;
  ended_ = how;
  ended_at_ = std::chrono::steady_clock::now() - ago;
}
void FakePrusaLink::set_end_window(std::chrono::milliseconds window) {
  std::lock_guard lock(state_mutex_);
  end_window_ = window;
}
void FakePrusaLink::set_stale_statuses(int count) {
  std::lock_guard lock(state_mutex_);
  stale_statuses_ = count;
}
void FakePrusaLink::set_progress_step(double percent) {
  std::lock_guard lock(state_mutex_);
  progress_step_ = percent;
}
void FakePrusaLink::add_file(const std::string& path, std::string content) {
  std::lock_guard lock(state_mutex_);
  files_[path] = std::move(content);
}
std::map<std::string, std::string> FakePrusaLink::files() const {
  std::lock_guard lock(state_mutex_);
  return files_;
}
int FakePrusaLink::prints_started() const {
  std::lock_guard lock(state_mutex_);
  return prints_started_;
}

}  // namespace vesk::fakes
