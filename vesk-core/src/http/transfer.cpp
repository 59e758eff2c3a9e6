#include "http/transfer.hpp"

#include "http/url.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

namespace vesk::http {

namespace {

using Clock = std::chrono::steady_clock;

// Connections one pair's multi handle keeps: the one to its origin, and a few a redirect led to.
constexpr long kMaxConnections = 4;
// Bytes a paused stream holds before curl waits for the reader.
constexpr std::size_t kPendingLimit = std::size_t{256} * 1024;
// Idle handle pairs kept for the next transfers, each with the connection to its origin: enough
// for one per printer of a large farm. Past it the longest idle pair is freed, closing its
// connection.
constexpr std::size_t kMaxIdleHandles = 256;

void free_handles(Handles h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
}

}  // namespace

HttpError make_error(ErrorKind kind, std::string message) { return HttpError{kind, std::move(message), {}}; }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL would otherwise free its global and per-thread state at exit, while a transfer of
    // a task that is still ending may be using it. It must be told before curl initialises it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// ---- Pool ----

Pool::Pool() {
  global_init();
  share_ = curl_share_init();
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() {
  for (auto& idle : idle_) free_handles(idle.handles);
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Pool*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void Pool::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Pool*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

std::optional<Handles> Pool::take(const std::string& origin) {
  {
    rt::MutexLock lock(idle_mutex_);
    auto pick = [&](const std::string& wanted) VESK_REQUIRES(idle_mutex_) {
      auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.origin == wanted; });
      return it == idle_.rend() ? idle_.end() : std::prev(it.base());
    };
    auto it = pick(origin);
    if (it == idle_.end()) it = pick("");
    if (it != idle_.end()) {
      Handles h = it->handles;
      idle_.erase(it);
      return h;
    }
  }
  Handles h{curl_easy_init(), curl_multi_init()};
  if (h.easy == nullptr || h.multi == nullptr) {
    free_handles(h);
    return std::nullopt;
  }
  curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
  // One transfer at a time on each multi handle; nothing to multiplex.
  curl_multi_setopt(h.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  return h;
}

void Pool::give(std::string origin, Handles h) {
  std::optional<Handles> freed;
  {
    rt::MutexLock lock(idle_mutex_);
    idle_.push_back(Idle{std::move(origin), h});
    if (idle_.size() > kMaxIdleHandles) {
      freed = idle_.front().handles;
      idle_.erase(idle_.begin());
    }
  }
  // Closing a connection is a system call or two; not under the lock.
  if (freed) free_handles(*freed);
}

// ---- Transfer ----

Transfer::Transfer(std::shared_ptr<Pool> pool, Handles handles, std::string origin)
    : pool_(std::move(pool)), handles_(handles), origin_(std::move(origin)) {}

Transfer::~Transfer() {
  // Removing an unfinished transfer closes its connection; a finished one's stays with the
  // multi handle for the next request to its origin.
  if (added_) curl_multi_remove_handle(handles_.multi, handles_.easy);
  // Forget every option (the header list, the form and this object among them) before they are freed.
  curl_easy_reset(handles_.easy);
  if (mime != nullptr) curl_mime_free(mime);
  if (header_list != nullptr) curl_slist_free_all(header_list);
  if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  if (file != nullptr) std::fclose(file);
  pool_->give(std::move(origin_), handles_);
}

bool Transfer::start() {
  added_ = curl_multi_add_handle(handles_.multi, handles_.easy) == CURLM_OK;
  return added_;
}

void Transfer::finish_headers(long code) {
  headers_done = true;
  // 204 and 304 have no body, whatever the peer announces; one that announces one anyway may
  // have sent it, and those bytes would be read as the next answer on this connection.
  if (code == 204 || code == 304) {
    const auto length = find_header(block, "Content-Length");
    if ((length && *length != "0") || find_header(block, "Transfer-Encoding"))
      curl_easy_setopt(easy(), CURLOPT_FORBID_REUSE, 1L);
  }
  status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
  final_headers = std::move(block);
  block.clear();
  char* url = nullptr;
  if (curl_easy_getinfo(easy(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) effective_url = url;
}

std::size_t Transfer::on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  t->answer_started = true;
  if (t->headers_done) return len;  // trailers
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    return len;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return len;  // interim answer
    if (t->follow && code >= 300 && code < 400) {
      if (auto location = find_header(t->block, "Location")) {
        // Followed, unless it leads where the request may not go: then nothing is sent there.
        if (t->scheme_rule) {
          t->refusal = t->check_redirect(*location);
          if (t->refusal) return 0;
        }
        return len;
      }
    }
    t->finish_headers(code);
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
    auto& last = t->block.back().value;
    last += ' ';
    last += text::trim_ascii(line, " \t");
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->block.push_back(
      Header{std::string(line.substr(0, colon)), std::string(text::trim_ascii(line.substr(colon + 1), " \t")), false});
  return len;
}

std::size_t Transfer::on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (!t->headers_done) {
    long code = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
    t->finish_headers(code);
  }
  t->received += len;
  if (t->sink != nullptr) {
    if ((*t->sink)(std::string_view(buf, len))) return len;
    t->sink_refused = true;
    return 0;
  }
  if (t->pause_when_full && t->pending.size() >= kPendingLimit) {
    t->received -= len;  // curl hands these bytes over again once resumed
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (len > t->cap || t->pending.size() > t->cap - len) {
    t->over_cap = true;
    return 0;
  }
  t->pending.append(buf, len);
  return len;
}

std::size_t Transfer::on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  if (t->file != nullptr) {
    std::size_t got = std::fread(buf, 1, len, t->file);
    if (got == 0 && std::ferror(t->file) != 0) return CURL_READFUNC_ABORT;
    return got;
  }
  std::size_t left = t->mem.size() - t->mem_pos;
  std::size_t take = std::min(left, len);
  std::memcpy(buf, t->mem.data() + t->mem_pos, take);
  t->mem_pos += take;
  return take;
}

int Transfer::on_seek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (t->file != nullptr)
    return fseeko(t->file, static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  if (static_cast<std::size_t>(offset) > t->mem.size()) return CURL_SEEKFUNC_FAIL;
  t->mem_pos = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void Transfer::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi(), &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done = true;
      result = msg->data.result;
    }
  }
}

std::optional<HttpError> Transfer::check_redirect(const std::string& location) const {
  // The address as curl will resolve it: the Location taken relative to this answer's address.
  char* current = nullptr;
  if (curl_easy_getinfo(easy(), CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) {
    return make_error(ErrorKind::refused, "refusing a redirect from an unknown address");
  }
  CURLU* u = curl_url();
  if (u == nullptr) return make_error(ErrorKind::refused, "refusing a redirect that can't be read");
  std::optional<std::string> target;
  char* resolved = nullptr;
  if (curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &resolved, 0) == CURLUE_OK && resolved != nullptr) {
    target = resolved;
  }
  curl_free(resolved);
  curl_url_cleanup(u);
  if (!target) return make_error(ErrorKind::refused, "refusing a redirect to an address that doesn't parse");
  auto url = Url::parse(*target);
  if (!url) return make_error(ErrorKind::refused, "refusing a redirect to an address that doesn't parse");
  if (auto ok = scheme_rule->check(*url); !ok) {
    HttpError e = make_error(ErrorKind::refused, ok.error());
    e.refused_url = *target;
    return e;
  }
  return std::nullopt;
}

HttpError Transfer::curl_error(CURLcode code) const {
  if (refusal) return *refusal;
  std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  ErrorKind kind = ErrorKind::transfer;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: kind = ErrorKind::connect; break;
    case CURLE_OPERATION_TIMEDOUT: kind = ErrorKind::timeout; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: kind = ErrorKind::tls; break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: kind = ErrorKind::invalid_request; break;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: kind = upload_from_file ? ErrorKind::io : ErrorKind::transfer; break;
    case CURLE_WRITE_ERROR:
      if (over_cap) return make_error(ErrorKind::too_large, fmt::format("the answer is larger than {} bytes", cap));
      if (sink_refused) return make_error(ErrorKind::io, "the answer couldn't be stored");
      break;
    default: break;
  }
  return make_error(kind, std::move(text));
}

bool Transfer::body_sent() const {
  curl_off_t total = -1;
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total) != CURLE_OK) return false;
  if (curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return false;
  return total > 0 && sent >= total;
}

bool Transfer::stop_for(const rt::CancellationToken& token) const {
  return token.is_cancelled() && !(finish_once_sent && body_sent());
}

std::optional<HttpError> Transfer::check_upload(Clock::time_point now) {
  if (!upload_stall || answer_started || done) return std::nullopt;
  curl_off_t sent = 0;
  curl_off_t total = -1;
  curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
  // Once every byte is out, the wait for the answer is the peer's work, not a stall.
  if (sent != uploaded_ || upload_moved_at_ == Clock::time_point{} || (total >= 0 && sent >= total)) {
    uploaded_ = sent;
    upload_moved_at_ = now;
    return std::nullopt;
  }
  if (now - upload_moved_at_ < *upload_stall) return std::nullopt;
  return make_error(ErrorKind::stalled,
                    fmt::format("the upload stalled: no data taken for {} ms", upload_stall->count()));
}

std::optional<HttpError> Transfer::check_answer(Clock::time_point now, const rt::CancellationToken& token) {
  if (!finish_once_sent || !answer_wait || answer_started || done || !body_sent()) return std::nullopt;
  if (sent_at_ == Clock::time_point{}) sent_at_ = now;
  if (token.is_cancelled()) return make_error(ErrorKind::unanswered, "cancelled while waiting for the answer");
  if (now - sent_at_ < *answer_wait) return std::nullopt;
  return make_error(ErrorKind::unanswered, fmt::format("no answer within {} ms", answer_wait->count()));
}

std::expected<void, HttpError> Transfer::drive(const std::function<bool()>& ready, std::optional<Duration> stall,
                                               const rt::CancellationToken& token) {
  CURLM* m = multi();
  rt::CancelCallback wake(token, [m] { curl_multi_wakeup(m); });
  auto deadline = stall ? Clock::now() + *stall : Clock::time_point::max();
  std::size_t seen = received;
  for (;;) {
    if (ready() || done) return {};
    if (paused) {
      paused = false;
      // May hand over the held bytes at once, through on_write.
      curl_easy_pause(easy(), CURLPAUSE_CONT);
      if (ready()) return {};
    }
    if (stop_for(token)) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::transfer, curl_multi_strerror(mc)));
    collect();
    if (ready() || done) return {};
    if (stop_for(token)) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
    const auto now = Clock::now();
    if (received != seen) {
      seen = received;
      if (stall) deadline = now + *stall;
    }
    if (now >= deadline)
      return std::unexpected(make_error(ErrorKind::stalled, fmt::format("no data for {} ms", stall->count())));
    if (auto e = check_upload(now)) return std::unexpected(std::move(*e));
    if (auto e = check_answer(now, token)) return std::unexpected(std::move(*e));

    // Sleep until curl has something to do, a limit of ours passes, or the token wakes us;
    // curl shortens the wait itself for its own timers.
    auto until = deadline;
    if (upload_stall && !answer_started) until = std::min(until, upload_moved_at_ + *upload_stall);
    if (answer_wait && !answer_started && sent_at_ != Clock::time_point{})
      until = std::min(until, sent_at_ + *answer_wait);
    int wait_ms = INT_MAX;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }
    mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::transfer, curl_multi_strerror(mc)));
  }
}

std::expected<void, HttpError> Transfer::settle_headers() {
  if (headers_done) return {};
  if (done && result != CURLE_OK) return std::unexpected(curl_error(result));
  long code = 0;
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &code);
  finish_headers(code);
  return {};
}

}  // namespace vesk::http
