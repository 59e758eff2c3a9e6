#pragma once
// The fake PrusaLink: a FakePrinter (fakes/fake_printers.hpp) that answers as PrusaLink does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fakes/fake_printers.hpp"

namespace vesk::fakes {

// PrusaLink: GET /api/v1/status, PUT /api/v1/files/{storage}/{path}, DELETE /api/v1/job/{id},
// GET /api/version. Authentication as configured: an API key ("X-Api-Key"), HTTP Digest with a
// user name and password (the fake checks the response against the password itself), both,
// or none.
class FakePrusaLink : public FakePrinter {
 public:
  struct DigestAccount {
    std::string username = "maker";
    std::string password;
    std::string algorithm = "MD5";  // MD5, SHA-256, SHA-512-256, or one of their -sess forms
    bool qop = true;                // false: the older challenge without qop
    std::string realm = "Printer API";
  };

  FakePrusaLink();
  ~FakePrusaLink() override;

  void set_status_json(std::string json);
  void set_api_key(std::optional<std::string> key);
  void set_digest(std::optional<DigestAccount> account);
  // Status of a successful upload (default 201) and of a cancel (default 204).
  void set_upload_status(int status);
  void set_cancel_status(int status);
  // How many requests carried a digest Authorization that the fake accepted.
  std::size_t digest_accepted() const;

 protected:
  ScriptedAnswer answer(const RecordedRequest& request) override;

 private:
  std::optional<ScriptedAnswer> check_auth(const RecordedRequest& request);

  std::string status_json_ = R"({"printer":{"state":"IDLE"}})";
  std::optional<std::string> api_key_;
  std::optional<DigestAccount> digest_;
  int upload_status_ = 201;
  int cancel_status_ = 204;
  std::size_t digest_accepted_ = 0;
  std::uint64_t nonce_counter_ = 0;
};

}  // namespace vesk::fakes
