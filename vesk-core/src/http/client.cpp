#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "http/url.hpp"

namespace vesk::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL would otherwise free its global and per-thread state at exit, while a transfer of
    // a task that is still ending may be using it. It must be told before curl initialises it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

bool is_tchar(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

HttpError make_error(ErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<HttpError> check_header(const Header& h) {
  if (!valid_header_name(h.name)) return make_error(ErrorKind::invalid_request, "invalid header name");
  if (!valid_header_value(h.value))
    return make_error(ErrorKind::invalid_request, fmt::format("invalid value for header {}", h.name));
  return std::nullopt;
}

}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// ---- Form and Request builders ----

Form& Form::text(std::string name, std::string value) {
  parts.push_back(FormPart{std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt});
  return *this;
}

Form& Form::file(std::string name, std::filesystem::path path, std::optional<std::string> filename,
                 std::optional<std::string> content_type) {
  parts.push_back(FormPart{std::move(name), {}, std::move(path), std::move(filename), std::move(content_type)});
  return *this;
}

Form& Form::data(std::string name, std::string bytes, std::string filename, std::optional<std::string> content_type) {
  parts.push_back(FormPart{std::move(name), std::move(bytes), std::nullopt, std::move(filename), std::move(content_type)});
  return *this;
}

Request& Request::header(std::string name, std::string value, bool sensitive) {
  Header h{std::move(name), std::move(value), sensitive};
  if (auto e = check_header(h)) {
    if (!failure) failure = std::move(*e);
    return *this;
  }
  headers.push_back(std::move(h));
  return *this;
}

Request& Request::body_bytes(std::string bytes, std::string content_type) {
  body = std::move(bytes);
  return header("Content-Type", std::move(content_type));
}

Request& Request::json(std::string text) { return body_bytes(std::move(text), "application/json"); }

Request& Request::form(Form f) {
  body = std::move(f);
  return *this;
}

Request& Request::file_body(std::filesystem::path path, std::string content_type) {
  body = FileBody{std::move(path)};
  return header("Content-Type", std::move(content_type));
}

Request& Request::total(Duration d) {
  total_timeout = d;
  return *this;
}

Request& Request::connect(Duration d) {
  connect_timeout = d;
  return *this;
}

// ---- The transfer ----

class Transfer {
 public:
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Request body source.
  std::string mem;
  std::size_t mem_pos = 0;
  std::FILE* file = nullptr;
  bool upload_from_file = false;
  bool finish_once_sent = false;

  // The answer.
  bool follow = true;
  std::vector<Header> block;
  std::vector<Header> final_headers;
  bool headers_done = false;
  std::uint16_t status = 0;
  std::string effective_url;
  std::string pending;
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  bool over_cap = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (file != nullptr) std::fclose(file);
  }

  void finish_headers(long code) {
    headers_done = true;
    status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    final_headers = std::move(block);
    block.clear();
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) effective_url = url;
  }

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    if (t->headers_done) return len;  // trailers
    std::string_view line(buf, len);
    if (line.starts_with("HTTP/")) {
      t->block.clear();
      return len;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return len;  // interim answer
      if (t->follow && code >= 300 && code < 400 && find_header(t->block, "Location")) return len;  // followed
      t->finish_headers(code);
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
      auto& last = t->block.back().value;
      last += ' ';
      last += trim_ows(line);
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->block.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))), false});
    return len;
  }

  static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    if (!t->headers_done) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      t->finish_headers(code);
    }
    if (len > t->cap || t->pending.size() > t->cap - len) {
      t->over_cap = true;
      return 0;
    }
    t->pending.append(buf, len);
    return len;
  }

  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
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

  static int on_seek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (t->file != nullptr) return fseeko(t->file, static_cast<off_t>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    if (static_cast<std::size_t>(offset) > t->mem.size()) return CURL_SEEKFUNC_FAIL;
    t->mem_pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  HttpError curl_error(CURLcode code) const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ErrorKind kind = ErrorKind::transfer;
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
        kind = ErrorKind::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::timeout;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
        kind = ErrorKind::tls;
        break;
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        kind = ErrorKind::invalid_request;
        break;
      case CURLE_READ_ERROR:
      case CURLE_ABORTED_BY_CALLBACK:
        kind = upload_from_file ? ErrorKind::io : ErrorKind::transfer;
        break;
      case CURLE_WRITE_ERROR:
        if (over_cap) return make_error(ErrorKind::too_large, fmt::format("the answer is larger than {} bytes", cap));
        break;
      default:
        break;
    }
    return make_error(kind, std::move(text));
  }

  // Whether every byte of the request body has been handed to the connection.
  bool body_sent() const {
    curl_off_t total = -1;
    curl_off_t sent = 0;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total) != CURLE_OK) return false;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return false;
    return total > 0 && sent >= total;
  }
  bool stop_for(const rt::CancellationToken& token) const {
    return token.is_cancelled() && !(finish_once_sent && body_sent());
  }

  // Runs the transfer until `ready()` holds or it ends. `stall` bounds the wait; the token
  // wakes the wait through curl_multi_wakeup, so a cancellation is seen at once.
  template <class Ready>
  std::expected<void, HttpError> drive(Ready ready, std::optional<Duration> stall, const rt::CancellationToken& token) {
    CURLM* m = multi;
    rt::CancelCallback wake(token, [m] { curl_multi_wakeup(m); });
    const auto deadline = stall ? Clock::now() + *stall : Clock::time_point::max();
    for (;;) {
      if (ready() || done) return {};
      if (stop_for(token)) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::transfer, curl_multi_strerror(mc)));
      collect();
      if (ready() || done) return {};
      if (stop_for(token)) return std::unexpected(make_error(ErrorKind::cancelled, "cancelled"));
      auto now = Clock::now();
      if (now >= deadline)
        return std::unexpected(make_error(ErrorKind::stalled, fmt::format("no data for {} ms", stall->count())));
      int wait_ms = 1000;
      if (stall) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 1000));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return std::unexpected(make_error(ErrorKind::transfer, curl_multi_strerror(mc)));
    }
  }

  // After the transfer ended without headers: either an error, or an answer with no body.
  std::expected<void, HttpError> settle_headers() {
    if (headers_done) return {};
    if (done && result != CURLE_OK) return std::unexpected(curl_error(result));
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    finish_headers(code);
    return {};
  }
};

namespace {

bool method_has_default_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::expected<std::unique_ptr<Transfer>, HttpError> build(const ClientOptions& opts, Request& req) {
  if (req.failure) return std::unexpected(*req.failure);
  if (!valid_header_name(req.method)) return std::unexpected(make_error(ErrorKind::invalid_request, "invalid method"));
  auto url = Url::parse(req.url);
  if (!url) return std::unexpected(make_error(ErrorKind::invalid_request, fmt::format("invalid URL: {}", url.error())));
  if (!url->is_web())
    return std::unexpected(make_error(ErrorKind::invalid_request, fmt::format("unsupported URL scheme {}", url->scheme())));
  for (const auto& h : req.headers)
    if (auto e = check_header(h)) return std::unexpected(*e);
  if (!valid_header_value(opts.user_agent))
    return std::unexpected(make_error(ErrorKind::invalid_request, "invalid user agent"));

  global_init();
  auto t = std::make_unique<Transfer>();
  t->finish_once_sent = req.finish_once_sent;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr)
    return std::unexpected(make_error(ErrorKind::invalid_request, "couldn't set up the HTTP client"));
  CURL* e = t->easy;
  t->follow = req.follow_redirects;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
  // Credentials set by us never go to another host, port or scheme on a redirect.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());

  Duration connect = req.connect_timeout.value_or(opts.connect_timeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect.count(), 1)));
  if (auto total = req.total_timeout ? req.total_timeout : opts.total_timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(total->count(), 1)));

  const std::string& m = req.method;
  auto upload_from_memory_or_file = [&](curl_off_t size) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
  };

  if (auto* bytes = std::get_if<std::string>(&req.body)) {
    t->mem = std::move(*bytes);
    upload_from_memory_or_file(static_cast<curl_off_t>(t->mem.size()));
  } else if (auto* fb = std::get_if<FileBody>(&req.body)) {
    t->file = std::fopen(fb->path.c_str(), "rb");
    struct stat st {};
    if (t->file == nullptr || fstat(fileno(t->file), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(
          make_error(ErrorKind::io, fmt::format("can't read {}: {}", fb->path.string(), std::strerror(errno))));
    t->upload_from_file = true;
    upload_from_memory_or_file(static_cast<curl_off_t>(st.st_size));
  } else if (auto* form = std::get_if<Form>(&req.body)) {
    t->mime = curl_mime_init(e);
    for (const auto& p : form->parts) {
      curl_mimepart* part = curl_mime_addpart(t->mime);
      curl_mime_name(part, p.name.c_str());
      if (p.file) {
        struct stat st {};
        if (::stat(p.file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.file->c_str(), R_OK) != 0)
          return std::unexpected(
              make_error(ErrorKind::io, fmt::format("can't read {}: {}", p.file->string(), std::strerror(errno ? errno : EINVAL))));
        curl_mime_filedata(part, p.file->c_str());
        t->upload_from_file = true;
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
  } else if (method_has_default_body(m)) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  const bool has_body = !std::holds_alternative<std::monostate>(req.body) || method_has_default_body(m);
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m != "POST") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // No "Expect: 100-continue" pause before large bodies: printers don't all answer it.
  if (!find_header(req.headers, "Expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
  for (const auto& h : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return std::unexpected(make_error(ErrorKind::invalid_request, "couldn't start the transfer"));
  return t;
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

std::uint16_t Stream::status() const { return t_->status; }
const std::vector<Header>& Stream::headers() const { return t_->final_headers; }
const std::string& Stream::effective_url() const { return t_->effective_url; }

std::expected<std::optional<std::string>, HttpError> Stream::read(std::optional<Duration> stall,
                                                                  const rt::CancellationToken& token) {
  Transfer& t = *t_;
  if (t.pending.empty() && !t.done) {
    auto r = t.drive([&t] { return !t.pending.empty(); }, stall, token);
    if (!r) return std::unexpected(r.error());
  }
  if (!t.pending.empty()) {
    std::string out;
    out.swap(t.pending);
    return std::optional<std::string>(std::move(out));
  }
  if (t.result != CURLE_OK) return std::unexpected(t.curl_error(t.result));
  return std::optional<std::string>();
}

std::expected<std::string, HttpError> Stream::read_up_to(std::size_t max_bytes, const rt::CancellationToken& token) {
  std::string out;
  while (out.size() < max_bytes) {
    auto chunk = read(std::nullopt, token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    out += **chunk;
  }
  return out;
}

std::expected<std::string, HttpError> Stream::read_all(std::size_t max_bytes, const rt::CancellationToken& token) {
  std::string out;
  for (;;) {
    auto chunk = read(std::nullopt, token);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return out;
    if ((*chunk)->size() > max_bytes || out.size() > max_bytes - (*chunk)->size())
      return std::unexpected(make_error(ErrorKind::too_large, fmt::format("the answer is larger than {} bytes", max_bytes)));
    out += **chunk;
  }
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

std::expected<Response, HttpError> Client::send(Request request, const rt::CancellationToken& token) const {
  auto built = build(options_, request);
  if (!built) return std::unexpected(built.error());
  Transfer& t = **built;
  t.cap = request.max_body;
  auto r = t.drive([] { return false; }, std::nullopt, token);
  if (!r) return std::unexpected(r.error());
  if (t.result != CURLE_OK) return std::unexpected(t.curl_error(t.result));
  if (auto s = t.settle_headers(); !s) return std::unexpected(s.error());
  Response out;
  out.status = t.status;
  out.headers = std::move(t.final_headers);
  out.body = std::move(t.pending);
  out.effective_url = std::move(t.effective_url);
  return out;
}

std::expected<Stream, HttpError> Client::open(Request request, const rt::CancellationToken& token) const {
  auto built = build(options_, request);
  if (!built) return std::unexpected(built.error());
  Transfer& t = **built;
  auto r = t.drive([&t] { return t.headers_done; }, request.header_stall, token);
  if (!r) return std::unexpected(r.error());
  if (auto s = t.settle_headers(); !s) return std::unexpected(s.error());
  return Stream(std::move(*built));
}

}  // namespace vesk::http
