#pragma once
// One interface for every printer, whatever protocol it speaks. Calls block the calling task
// and end early when their token is cancelled; an adapter keeps no per-call state (PrusaLink's
// last job id and the job it showed before an upload aside), so one adapter is shared by a
// printer's status check and its jobs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/records.hpp"
#include "rt/cancel.hpp"
#include "rt/deadline.hpp"
#include "rt/task.hpp"

namespace vesk::adapters {

// How the printer says its last print ended.
enum class PrintOutcome : std::uint8_t { done, failed, cancelled };

struct AdapterStatus {
  std::optional<double> progress;          // 0..1
  std::optional<std::uint64_t> time_left;  // seconds
  std::optional<std::string> job_name;
  std::optional<std::string> message;
  std::optional<PrintOutcome> outcome;
  api::PrinterState state = api::PrinterState::idle;

  // Every field equal; a NaN progress equals nothing (not even itself).
  friend bool operator==(const AdapterStatus& a, const AdapterStatus& b);
};

struct AdapterError {
  // `no_print`: a cancel found nothing printing or paused on the printer. `unanswered`: the
  // printer has a whole upload but gave no answer in time (or the wait was cancelled), so
  // whether it prints the file is unknown.
  enum class Kind : std::uint8_t { unreachable, refused, busy, answer, other, no_print, unanswered };
  Kind kind = Kind::other;
  std::string text;  // what `unreachable`, `answer` and `other` carry

  static AdapterError unreachable(std::string t) { return {Kind::unreachable, std::move(t)}; }
  static AdapterError refused() { return {Kind::refused, {}}; }
  static AdapterError busy() { return {Kind::busy, {}}; }
  static AdapterError answer(std::string t) { return {Kind::answer, std::move(t)}; }
  static AdapterError other(std::string t) { return {Kind::other, std::move(t)}; }
  static AdapterError no_print() { return {Kind::no_print, {}}; }
  static AdapterError unanswered(std::string t) { return {Kind::unanswered, std::move(t)}; }

  bool operator==(const AdapterError&) const = default;
};

// "can't reach the printer: {}", "the printer refused the password or API key",
// "the printer is busy", "the printer has no print to cancel", "the printer took the file but
// didn't answer: {}", or the carried text alone.
std::string fmt_adapter_error(const AdapterError& error);

template <class T>
using AdapterResult = std::expected<T, AdapterError>;

// What became of a file `send` handed over.
enum class Handover : std::uint8_t {
  elsewhere,  // another program holds the print now; the printer is not watched
  starting,   // the printer took the file and starts the print itself
  started,    // the printer answered that the print has started
};

class PrinterAdapter {
 public:
  virtual ~PrinterAdapter() = default;

  // The printer's state now.
  virtual AdapterResult<AdapterStatus> status(const rt::CancellationToken& token) = 0;
  // Hands the file at `path` to the printer under `name`. A printer that takes the file but
  // won't print it now fails the send: it never counts as started.
  virtual AdapterResult<Handover> send(const std::filesystem::path& path, const std::string& name,
                                       const rt::CancellationToken& token) = 0;
  virtual AdapterResult<void> cancel(const rt::CancellationToken& token) = 0;
  // Whether `status` says anything about the printer.
  virtual bool reports_status() const = 0;
};

class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // A new adapter for the config's kind; never fails, does no I/O.
  virtual std::shared_ptr<PrinterAdapter> make_adapter(const api::PrinterConfig& config,
                                                       const std::optional<api::Credentials>& credentials) const = 0;
};

// The bound on status calls of the printer check and the print watcher.
inline constexpr std::chrono::milliseconds kPrinterStatusBound{15000};

// Runs `op` on this thread with a limit counted from this call. The result is the call's own
// result, or nullopt when the time ran out first: the call's token (a child of `token`) is then
// cancelled by the shared deadline timer, which ends its request at once, and what it returns
// then is dropped. No thread is started for a call.
template <class T>
std::optional<AdapterResult<T>> with_printer_timeout(
    const std::function<AdapterResult<T>(const rt::CancellationToken&)>& op, const rt::CancellationToken& token,
    std::chrono::milliseconds limit = kPrinterStatusBound) {
  rt::CancellationToken call_token = token.child();
  rt::CancelAfter deadline(call_token, limit);
  AdapterResult<T> result = op(call_token);
  if (deadline.disarm()) return std::nullopt;
  return std::optional<AdapterResult<T>>(std::move(result));
}

}  // namespace vesk::adapters
