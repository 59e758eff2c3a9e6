#pragma once
// The fake PrusaLink: a FakePrinter (fakes/fake_printers.hpp) that answers as PrusaLink does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_printers.hpp"

namespace vesk::fakes {

// PrusaLink: GET /api/v1/status, GET /api/v1/storage, PUT /api/v1/files/{storage}/{path} (an
// upload), POST there (a print of a stored file), DELETE /api/v1/job/{id}, GET /api/version. Authentication as configured: an API key
// ("X-Api-Key"), HTTP Digest with a user name and password (the fake checks the response against
// the password itself), both, or none.
//
// Two flavours. `firmware`, the PrusaLink built into the printer's firmware: one storage, `usb`,
// no storage list; every upload is taken with the scripted status; the status is the scripted
// one (and the scripted list after a print started). `prusalink_0_8`, PrusaLink 0.8.1 beside an
// MK3S, whose own state answers:
//   - storage list `local` (writable) and `sdcard` (read-only); any other storage in an upload
//     path is 404 "Location Not Found";
//   - a name holding one of \ ? " % ¯ ° # ˇ is 400 "Forbidden Characters";
//   - only `Content-Type: text/x.gcode` is stored. Any other type is checked on the final
//     path before the uploaded ".part" is moved there: a new name answers 500 and leaves the
//     ".part"; an existing name is read as the old file, which is deleted, and answers 415;
//   - Print-After-Upload (and a POST of a stored file) starts the print only when IDLE;
//     otherwise the file is stored and the answer is 409 "Not in state to print". After a print ends the printer shows FINISHED (or
//     STOPPED, when cancelled) with that job for `end_window` (11 s), then IDLE without a job;
//   - a new print's first `stale_statuses` status answers still carry the job before it (its id
//     and progress); the new job's id is the old one plus 1; its progress goes up by
//     `progress_step` per status answer with `time_remaining: 0` (no estimate), then FINISHED;
//   - a cancel of the running job's id stops it (STOPPED).
class FakePrusaLink : public FakePrinter {
 public:
  struct DigestAccount {
    std::string username = "maker";
    std::string password;
    std::string algorithm = "MD5";  // MD5, SHA-256, SHA-512-256, or one of their -sess forms
    bool qop = true;                // false: the older challenge without qop
    std::string realm = "Printer API";
  };

  enum class Flavor : std::uint8_t { firmware, prusalink_0_8 };
  enum class Ended : std::uint8_t { finished, stopped };

  FakePrusaLink();
  ~FakePrusaLink() override;

  void set_flavor(Flavor flavor);
  // firmware: the status answers once a print was started by an upload, in turn, the last one
  // repeating (none: the status stays as set).
  void set_statuses_after_start(std::vector<std::string> jsons);
  // prusalink_0_8: the print before: ended `ago`, with this job id and progress (percent).
  void set_previous_print(std::uint64_t job_id, double progress, Ended how,
                          std::chrono::milliseconds ago = std::chrono::milliseconds(0));
  void set_end_window(std::chrono::milliseconds window);
  void set_stale_statuses(int count);
  void set_progress_step(double percent);
  // A file already on the printer ("{storage}/{name}", the name as stored).
  void add_file(const std::string& path, std::string content);
  // Every file on the printer, "{storage}/{name}" to its content.
  std::map<std::string, std::string> files() const;
  // The prints uploads started.
  int prints_started() const;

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
  // The flavours' own answers, with state_mutex_ held.
  ScriptedAnswer firmware_answer(const RecordedRequest& request);
  ScriptedAnswer prusalink_answer(const RecordedRequest& request);
  ScriptedAnswer prusalink_upload(const RecordedRequest& request);
  std::string prusalink_status();
  // Starts a print when the printer is idle; false when it won't.
  bool start_print();

  struct Job {
    std::uint64_t id = 0;
    double progress = 0;
  };
  enum class Phase : std::uint8_t { idle, printing, ended };

  Flavor flavor_ = Flavor::firmware;
  std::vector<std::string> after_start_;
  std::map<std::string, std::string> files_;
  int prints_started_ = 0;
  Phase phase_ = Phase::idle;
  std::optional<Job> job_;       // the running job, or the last one
  std::optional<Job> previous_;  // the one before the running job
  Ended ended_ = Ended::finished;
  std::chrono::steady_clock::time_point ended_at_;
  std::chrono::milliseconds end_window_{11000};
  int stale_statuses_ = 2;
  int stale_left_ = 0;
  double progress_step_ = 50;

  std::string status_json_ =
      R"({"storage":{"path":"/usb/","name":"usb","read_only":false},"printer":{"state":"IDLE"}})";
  std::optional<std::string> api_key_;
  std::optional<DigestAccount> digest_;
  int upload_status_ = 201;
  int cancel_status_ = 204;
  std::size_t digest_accepted_ = 0;
  std::uint64_t nonce_counter_ = 0;
};

}  // namespace vesk::fakes
