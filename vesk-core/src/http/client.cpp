/*
 * Checks HTTP requests and runs them through libcurl, giving either a whole answer in memory
 * (Client::send) or a Stream to read piece by piece (Client::open). Both use build, which checks
 * the request before taking handles from the client's pool, then sets the body before the
 * connection rules, method and headers, since those steps depend on it. The Transfer holds the
 * buffers and lists that curl only points to, so it must live as long as the exchange. Failures
 * come back as HttpError values.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/transfer.hpp"
#include "http/url.hpp"

namespace vesk::http {

namespace {

// The receive buffer of a streamed answer (no total limit: downloads, the event stream), so a
// large body arrives in few large pieces; bounded exchanges keep curl's smaller default.
constexpr long kStreamBufferSize = 256L * 1024L;

// isalnum depends on the locale, hence the ASCII limit. strchr also finds the string's closing
// NUL, so zero is ruled out separately.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c) != 0 && c < 0x80) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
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

// Refusing CR and LF keeps a value from starting a header line of its own. Bytes above 0x7E are
// refused too, and an empty value passes.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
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
  parts.push_back(
      FormPart{std::move(name), std::move(bytes), std::nullopt, std::move(filename), std::move(content_type)});
  return *this;
}

// A bad header isn't added, and the first failure is kept for check_request to return. Calls can
// therefore be chained without a check after each.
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

// No Content-Type is added here, because curl writes the form's type itself, with the boundary it
// has chosen.
Request& Request::form(Form f) {
  body = std::move(f);
  return *this;
}

// Only the path is stored. The file is opened when the request is built, so a missing file shows
// up there and not here.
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

namespace {

// These methods go out with an explicit empty body when the caller gives none.
bool method_has_default_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The request's own checks, before any handle is taken: the URL it names, or why it can't go.
std::expected<Url, HttpError> check_request(const ClientOptions& opts, const Request& req) {
  if (req.failure) return std::unexpected(*req.failure);
  if (!valid_header_name(req.method)) return std::unexpected(make_error(ErrorKind::invalid_request, "invalid method"));
  auto url = Url::parse(req.url);
  if (!url) return std::unexpected(make_error(ErrorKind::invalid_request, fmt::format("invalid URL: {}", url.error())));
  if (!url->is_web())
    return std::unexpected(
        make_error(ErrorKind::invalid_request, fmt::format("unsupported URL scheme {}", url->scheme())));
  if (req.scheme_rule) {
    if (auto ok = req.scheme_rule->check(*url); !ok) return std::unexpected(make_error(ErrorKind::refused, ok.error()));
  }
  // Headers put straight into the request's list haven't passed Request::header, so they are all
  // checked again.
  for (const auto& h : req.headers)
    if (auto e = check_header(h)) return std::unexpected(*e);
  if (!valid_header_value(opts.user_agent))
    return std::unexpected(make_error(ErrorKind::invalid_request, "invalid user agent"));
  return std::move(*url);
}

// A transfer on a pair from the pool, with the request's rules for its answer.
std::expected<std::unique_ptr<Transfer>, HttpError> take_transfer(const ClientOptions& opts,
                                                                  const std::shared_ptr<Pool>& pool, const Request& req,
                                                                  const Url& url) {
  // A one-off exchange leaves no connection behind, so its pair may go to any origin next.
  const std::string origin = req.keep_connection ? url.origin() : std::string();
  auto handles = pool->take(origin);
  if (!handles) return std::unexpected(make_error(ErrorKind::invalid_request, "couldn't set up the HTTP client"));
  // From here the unique_ptr owns the transfer, so an early return in build destroys it.
  auto t = std::make_unique<Transfer>(pool, *handles, origin);
  t->finish_once_sent = req.finish_once_sent;
  if (req.finish_once_sent) t->answer_wait = opts.answer_wait;
  t->follow = req.follow_redirects;
  t->scheme_rule = req.scheme_rule;
  return t;
}

// What every transfer is set up with: the address, the protocols, the callbacks, the client's
// options and the time limits.
void set_common_options(Transfer& t, const ClientOptions& opts, const Pool& pool, const Request& req) {
  CURL* e = t.easy();
  if (pool.share() != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool.share());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its timeouts, which isn't safe in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list; curl's default for it also allows FTP.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
  // Credentials set by us never go to another host, port or scheme on a redirect.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
  // The header lines of a proxy's answer to CONNECT would otherwise reach on_header as if they
  // belonged to the real answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  if (opts.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
  // curl keeps the pointer to this list and doesn't copy it, so the list belongs to the transfer.
  for (const auto& entry : opts.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
  if (t.resolve_list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);

  Duration connect = req.connect_timeout.value_or(opts.connect_timeout);
  // At least 1 ms, because curl takes zero as a request for its own default connect limit.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect.count(), 1)));
  // The request's limit wins over the client's. Zero becomes 1 ms here as well, since to curl zero
  // means no limit; leaving both unset is how a caller asks for none.
  if (auto total = req.total_timeout ? req.total_timeout : opts.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(total->count(), 1)));
  } else {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamBufferSize);
  }
}

// A body of `size` bytes read through the transfer (its memory or its file).
void upload_from_memory_or_file(Transfer& t, curl_off_t size) {
  CURL* e = t.easy();
  // POST makes curl send a body; set_method puts another name on it later. A PUT is thus set up as
  // a POST here and then renamed.
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &t);
  // Lets curl go back to the start of the body when it has to send it again, for example after a
  // redirect that keeps the method.
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
}

std::optional<HttpError> set_file_body(Transfer& t, const FileBody& fb) {
  t.file = std::fopen(fb.path.c_str(), "rb");
  // The check uses the open file and not its path, so the file measured is the one that gets read.
  // Directories and pipes are refused, as they have no size to announce.
  struct stat st{};
  if (t.file == nullptr || fstat(fileno(t.file), &st) != 0 || !S_ISREG(st.st_mode))
    return make_error(ErrorKind::io, fmt::format("can't read {}: {}", fb.path.string(), std::strerror(errno)));
  t.upload_from_file = true;
  // This size is announced before the content is read, so the file must keep its length until the
  // upload ends.
  upload_from_memory_or_file(t, static_cast<curl_off_t>(st.st_size));
  return std::nullopt;
}

std::optional<HttpError> set_form_body(Transfer& t, const Form& form) {
  t.mime = curl_mime_init(t.easy());
  for (const auto& p : form.parts) {
    curl_mimepart* part = curl_mime_addpart(t.mime);
    curl_mime_name(part, p.name.c_str());
    if (p.file) {
      // curl opens the file only during the transfer. Looking at it now reports a bad path as an
      // io error before anything is sent.
      struct stat st{};
      if (::stat(p.file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.file->c_str(), R_OK) != 0)
        return make_error(ErrorKind::io,
                          fmt::format("can't read {}: {}", p.file->string(), std::strerror(errno ? errno : EINVAL)));
      curl_mime_filedata(part, p.file->c_str());
      // One part from a file is enough to put the whole form under the rules for file uploads in
      // set_connection_rules.
      t.upload_from_file = true;
    } else {
      // curl copies these bytes, and the explicit size lets them contain NUL.
      curl_mime_data(part, p.data.data(), p.data.size());
    }
    // Must follow curl_mime_filedata, which sets the path's base name as the file name and would
    // overwrite this one.
    if (p.filename) curl_mime_filename(part, p.filename->c_str());
    if (p.content_type) curl_mime_type(part, p.content_type->c_str());
  }
  curl_easy_setopt(t.easy(), CURLOPT_MIMEPOST, t.mime);
  return std::nullopt;
}

// The request's body: bytes, a file, a form, or the empty body of a method that has one.
std::optional<HttpError> set_body(Transfer& t, Request& req) {
  if (auto* bytes = std::get_if<std::string>(&req.body)) {
    // The bytes move into the transfer because on_read needs them while it runs, and the size is
    // taken after the move. req.body still holds a string, though a moved-from one, so
    // request_has_body stays true for the later steps.
    t.mem = std::move(*bytes);
    upload_from_memory_or_file(t, static_cast<curl_off_t>(t.mem.size()));
  } else if (auto* fb = std::get_if<FileBody>(&req.body)) {
    if (auto failed = set_file_body(t, *fb)) return failed;
  } else if (auto* form = std::get_if<Form>(&req.body)) {
    if (auto failed = set_form_body(t, *form)) return failed;
  } else if (method_has_default_body(req.method)) {
    // Sends a length of zero; without the size and the empty string curl would ask a read callback
    // for the body.
    curl_easy_setopt(t.easy(), CURLOPT_POST, 1L);
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDS, "");
  }
  return std::nullopt;
}

// The upload's stall limit and which connection the request may go on.
void set_connection_rules(Transfer& t, const ClientOptions& opts, const Request& req) {
  CURL* e = t.easy();
  // An empty default body has nothing to stall on, so only a body given by the caller gets the
  // limit.
  if (!std::holds_alternative<std::monostate>(req.body)) t.upload_stall = opts.upload_stall;
  if (!req.keep_connection) {
    // The first option avoids an existing connection, the second closes the new one after the
    // exchange.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  // A body streamed from a file goes on a new connection: should the peer drop a reused one
  // after taking the request, curl would send it again (a second print).
  if (t.upload_from_file) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBufferSize);
  }
}

bool request_has_body(const Request& req) {
  return !std::holds_alternative<std::monostate>(req.body) || method_has_default_body(req.method);
}

// POST needs nothing here, since set_body has already chosen it. A GET with a body must not take
// the HTTPGET branch, which would drop the body; it goes out as a POST exchange named GET. HEAD
// uses NOBODY, or curl would wait for a body that never comes. A DELETE without a body is a plain
// exchange under another name.
void set_method(Transfer& t, const Request& req) {
  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(t.easy(), CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !request_has_body(req)) {
    curl_easy_setopt(t.easy(), CURLOPT_HTTPGET, 1L);
  } else if (m != "POST") {
    curl_easy_setopt(t.easy(), CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

void set_headers(Transfer& t, const Request& req) {
  // No "Expect: 100-continue" pause before large bodies: printers don't all answer it.
  if (!find_header(req.headers, "Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  // curl would label any POST body form data; a body goes with the caller's type or none.
  if (t.mime == nullptr && request_has_body(req) && !find_header(req.headers, "Content-Type"))
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  for (const auto& h : req.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // curl copies the line into the list, so the local string may go. The list itself isn't copied
    // and stays with the transfer.
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  curl_easy_setopt(t.easy(), CURLOPT_HTTPHEADER, t.header_list);
}

// Moves a byte body out of the request, so the same Request can't be built a second time.
std::expected<std::unique_ptr<Transfer>, HttpError> build(const ClientOptions& opts, const std::shared_ptr<Pool>& pool,
                                                          Request& req) {
  auto url = check_request(opts, req);
  if (!url) return std::unexpected(std::move(url.error()));
  auto t = take_transfer(opts, pool, req, *url);
  if (!t) return t;
  set_common_options(**t, opts, *pool, req);
  if (auto failed = set_body(**t, req)) return std::unexpected(std::move(*failed));
  set_connection_rules(**t, opts, req);
  set_method(**t, req);
  set_headers(**t, req);
  if (!(*t)->start()) return std::unexpected(make_error(ErrorKind::invalid_request, "couldn't start the transfer"));
  return t;
}

}  // namespace

// ---- Stream ----

Stream::Stream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// A moved-from stream has no transfer, and the other methods use t_ without a check. It may only
// be destroyed or assigned to.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

std::uint16_t Stream::status() const { return t_->status; }
const std::vector<Header>& Stream::headers() const { return t_->final_headers; }
const std::string& Stream::effective_url() const { return t_->effective_url; }

// Gives bytes, an empty optional at a good end, or an error. Received bytes come before a curl
// failure: if 3000 bytes arrive and the connection then breaks, one call returns the 3000 and the
// next returns the error.
std::expected<std::optional<std::string>, HttpError> Stream::read(std::optional<Duration> stall,
                                                                  const rt::CancellationToken& token) {
  Transfer& t = *t_;
  if (t.pending.empty() && !t.done) {
    auto r = t.drive([&t] { return !t.pending.empty(); }, stall, token);
    if (!r) return std::unexpected(r.error());
  }
  if (!t.pending.empty()) {
    // A copy of the exact size; `pending` keeps its capacity for the next bytes.
    std::optional<std::string> out(std::in_place, t.pending);
    t.pending.clear();
    return out;
  }
  if (t.result != CURLE_OK) return std::unexpected(t.curl_error(t.result));
  return std::optional<std::string>();
}

std::expected<void, HttpError> Stream::read_each(const std::function<bool(std::string_view)>& sink,
                                                 std::optional<Duration> stall, const rt::CancellationToken& token) {
  Transfer& t = *t_;
  // Bytes that arrived while the headers were awaited are already in `pending`. They go to the
  // sink first, or the body would be out of order.
  if (!t.pending.empty()) {
    const bool taken = sink(t.pending);
    t.pending.clear();
    if (!taken) return std::unexpected(make_error(ErrorKind::io, "the answer couldn't be stored"));
  }
  if (!t.done) {
    t.pause_when_full = false;
    // The transfer borrows the caller's function for this one drive. The pointer is cleared before
    // the result is looked at, so no path leaves it behind.
    t.sink = &sink;
    auto r = t.drive([] { return false; }, stall, token);
    t.sink = nullptr;
    if (!r) return std::unexpected(r.error());
  }
  if (t.result != CURLE_OK) return std::unexpected(t.curl_error(t.result));
  return {};
}

// Reads piece by piece until the size reaches the limit or the body ends. A limit of zero returns
// at once without reading, and an error discards what was gathered.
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
  bool too_large = false;
  auto r = read_each(
      [&](std::string_view piece) {
        // Testing the piece alone first keeps the subtraction from wrapping below zero. With a
        // limit of 1000 and 700 bytes held, a piece of 300 fits (700 > 700 is false) and one of
        // 301 doesn't (700 > 699).
        if (piece.size() > max_bytes || out.size() > max_bytes - piece.size()) {
          too_large = true;
          return false;
        }
        out.append(piece);
        return true;
      },
      std::nullopt, token);
  // Tested before `r`, because refusing a piece also ends the reading and would otherwise show up
  // as a less exact error.
  if (too_large)
    return std::unexpected(
        make_error(ErrorKind::too_large, fmt::format("the answer is larger than {} bytes", max_bytes)));
  if (!r) return std::unexpected(r.error());
  return out;
}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

// The condition given to drive is never true, so the exchange runs to its end and the body gathers
// in `pending`.
std::expected<Response, HttpError> Client::send(Request request, const rt::CancellationToken& token) const {
  auto built = build(options_, pool_, request);
  if (!built) return std::unexpected(built.error());
  Transfer& t = **built;
  // The limit has to be in place before the first body bytes arrive.
  t.cap = request.max_body;
  auto r = t.drive([] { return false; }, std::nullopt, token);
  if (!r) return std::unexpected(r.error());
  if (t.result != CURLE_OK) return std::unexpected(t.curl_error(t.result));
  // Settle the headers before the fields below are read, and only once curl's own result is known
  // to be good.
  if (auto s = t.settle_headers(); !s) return std::unexpected(s.error());
  Response out;
  out.status = t.status;
  // The transfer ends with this call, so its buffers are moved out and not copied.
  out.headers = std::move(t.final_headers);
  out.body = std::move(t.pending);
  out.effective_url = std::move(t.effective_url);
  return out;
}

std::expected<Stream, HttpError> Client::open(Request request, const rt::CancellationToken& token) const {
  auto built = build(options_, pool_, request);
  if (!built) return std::unexpected(built.error());
  Transfer& t = **built;
  t.pause_when_full = true;
  // Stops as soon as the headers are complete. Body bytes that came along stay in `pending` for
  // the stream's first read, and a later failure is reported by the stream's read methods.
  auto r = t.drive([&t] { return t.headers_done; }, request.header_stall, token);
  if (!r) return std::unexpected(r.error());
  if (auto s = t.settle_headers(); !s) return std::unexpected(s.error());
  return Stream(std::move(*built));
}

}  // namespace vesk::http
