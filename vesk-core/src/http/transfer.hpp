#pragma once
// Inside the HTTP client: one transfer on a pair of curl handles, and the pool those pairs come
// from. Not for use outside http/.
//
// Every Client owns one Pool: a curl share handle that holds the DNS cache and the TLS sessions
// of all its transfers, and the idle easy/multi pairs that the next transfers reuse. A pair's
// multi handle keeps the connection its last transfer used, and the pair goes next to a request
// for the same origin, so requests to one host reuse one connection from any thread. Connections
// are not put in the share: libcurl does not support a connection cache shared between threads
// that run transfers at the same time.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"
#include "http/url.hpp"
#include "rt/cancel.hpp"
#include "rt/mutex.hpp"

namespace vesk::http {

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class Pool {
 public:
  Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle pair reset to curl's defaults, or a new one; nullopt when curl can't make one. A
  // pair that last served `origin` comes first, then one that keeps no connection.
  std::optional<Handles> take(const std::string& origin);
  // The pair of a finished transfer (already removed from its multi handle), with the origin
  // whose connection its multi handle may keep (empty: it keeps none).
  void give(std::string origin, Handles handles);

  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  struct Idle {
    std::string origin;
    Handles handles;
  };
  rt::Mutex idle_mutex_;
  std::vector<Idle> idle_ VESK_GUARDED_BY(idle_mutex_);  // the longest idle first
};

class Transfer {
 public:
  // `origin`: the request's, whose connection the pair may keep afterwards (empty: none).
  Transfer(std::shared_ptr<Pool> pool, Handles handles, std::string origin);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* easy() const { return handles_.easy; }
  CURLM* multi() const { return handles_.multi; }
  bool start();  // adds the easy handle to its multi handle

  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;

  // Request body source.
  std::string mem;
  std::size_t mem_pos = 0;
  std::FILE* file = nullptr;
  // Longest time the peer may take no request body bytes (unset: no limit).
  std::optional<Duration> upload_stall;

  // The answer.
  std::vector<Header> block;
  std::vector<Header> final_headers;
  std::string effective_url;
  // Body bytes not yet handed out; its capacity is kept from read to read.
  std::string pending;
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  // While set, body bytes go straight to it instead of `pending`; false from it stops the transfer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::size_t received = 0;  // body bytes so far
  CURLcode result = CURLE_OK;
  std::uint16_t status = 0;

  // The request's rule for redirects, and the refusal of one that broke it.
  std::optional<SchemeRule> scheme_rule;
  std::optional<HttpError> refusal;
  curl_slist* resolve_list = nullptr;

  bool upload_from_file = false;
  bool finish_once_sent = false;                         // see Request::finish_once_sent
  std::optional<std::chrono::milliseconds> answer_wait;  // see ClientOptions::answer_wait
  bool follow = true;
  bool headers_done = false;
  bool over_cap = false;
  // A streamed answer holds at most about this much in `pending`: curl is paused until it is
  // read, so a fast peer can't fill memory and each read stays near the asked size.
  bool pause_when_full = false;
  bool paused = false;
  bool sink_refused = false;
  bool answer_started = false;  // a line of the answer has arrived
  bool done = false;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  static std::size_t on_header(char* buf, std::size_t size, std::size_t n, void* ud);
  static std::size_t on_write(char* buf, std::size_t size, std::size_t n, void* ud);
  static std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud);
  static int on_seek(void* ud, curl_off_t offset, int origin);

  HttpError curl_error(CURLcode code) const;

  // Runs the transfer until `ready()` holds or it ends. `stall` bounds the wait, counted anew
  // whenever body bytes arrive; the token wakes the wait through curl_multi_wakeup, so a
  // cancellation is seen at once. Between events the thread sleeps in curl_multi_poll for as
  // long as nothing can happen.
  std::expected<void, HttpError> drive(const std::function<bool()>& ready, std::optional<Duration> stall,
                                       const rt::CancellationToken& token);

  // After the transfer ended without headers: either an error, or an answer with no body.
  std::expected<void, HttpError> settle_headers();

 private:
  // For an answer that redirects: the refusal when the address it leads to breaks the rule.
  std::optional<HttpError> check_redirect(const std::string& location) const;
  void finish_headers(long code);
  void collect();
  // Whether every byte of the request body has been handed to the connection.
  bool body_sent() const;
  // Whether a cancellation ends the transfer now.
  bool stop_for(const rt::CancellationToken& token) const;
  // The upload stall limit, checked after each step: an error once the peer took no bytes for too long.
  std::optional<HttpError> check_upload(std::chrono::steady_clock::time_point now);
  // The answer wait of a request that finishes once sent, checked after each step: an error once
  // its whole body has been out that long without an answer, or the token ended the wait.
  std::optional<HttpError> check_answer(std::chrono::steady_clock::time_point now, const rt::CancellationToken& token);

  std::shared_ptr<Pool> pool_;
  Handles handles_;
  std::string origin_;
  curl_off_t uploaded_ = 0;
  std::chrono::steady_clock::time_point upload_moved_at_{};
  std::chrono::steady_clock::time_point sent_at_{};  // when the whole body was first seen out
  bool added_ = false;
};

HttpError make_error(ErrorKind kind, std::string message);
// Sets up curl (and OpenSSL) once per process.
void global_init();

}  // namespace vesk::http
