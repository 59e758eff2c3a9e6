#include "fakes/fake_prusalink.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <map>
#include <string_view>

#include "fakes/answers.hpp"

namespace vesk::fakes {
namespace {

using answers::empty_answer;
using answers::json_answer;
using answers::lower;
using answers::not_found;

// The fake's own digest arithmetic, written apart from the program's so the two check each other.
std::string hash_hex(const std::string& algorithm, const std::string& data) {
  std::string base = lower(algorithm);
  if (base.ends_with("-sess")) base.resize(base.size() - 5);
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
      bool ok = p["username"] == d.username && p["realm"] == d.realm &&
                (p["uri"] == request.target || p["uri"] == percent_decode(request.target)) &&
                p["nonce"].starts_with("fake-nonce-") && (!d.qop || p["qop"] == "auth") &&
                lower(p["algorithm"].empty() ? "MD5" : p["algorithm"]) == lower(d.algorithm) && p["response"] == want;
      if (ok) {
        ++digest_accepted_;
        return std::nullopt;
      }
    }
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
  if (r.method == "GET" && r.path == "/api/version") {
    return json_answer(200, R"({"api":"2.0.0","server":"2.1.2","text":"PrusaLink","hostname":"fake-prusa"})");
  }
  if (auto denied = check_auth(r)) return *denied;
  if (r.method == "GET" && r.path == "/api/v1/status") return json_answer(200, status_json_);
  if (r.method == "PUT" && r.path.starts_with("/api/v1/files/")) return empty_answer(upload_status_);
  if (r.method == "DELETE" && r.path.starts_with("/api/v1/job/")) return empty_answer(cancel_status_);
  return not_found();
}

// ---------------------------------------------------------------- OctoPrint

}  // namespace vesk::fakes
