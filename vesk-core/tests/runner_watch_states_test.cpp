// The print watcher's transition table, walked state by state: each case starts a watch,
// feeds it events and checks the state and action of the last step. The cases together start
// a step from every state.

#include <gtest/gtest.h>

#include <set>

#include "runner/handoff.hpp"
#include "runner/watch.hpp"
#include "runner_support.hpp"

namespace vesk::runner {
namespace {

using namespace testing;
using adapters::AdapterError;
using adapters::AdapterStatus;
using adapters::PrintOutcome;
using api::JobStatus;
using api::PrinterState;
using Kind = WatchEvent::Kind;
using Phase = WatchPhase;
using Action = WatchAction;

// Wraps one status read as an event. Whether the start time-out has passed is part of the event,
// so the table decides it by hand and needs no clock or sleep.
WatchEvent seen(AdapterStatus s, bool past_start_timeout = false) {
  return {Kind::status, std::move(s), std::nullopt, past_start_timeout};
}
// The same status, read after the start time-out has passed.
WatchEvent late(AdapterStatus s) { return seen(std::move(s), true); }
// An event that isn't a status read; its status stays at the default. An error is passed along
// just for a cancel that failed or found nothing to cancel.
WatchEvent event(Kind kind, std::optional<AdapterError> error = std::nullopt) {
  return {kind, {}, std::move(error), false};
}
// Adds the file name the printer shows. An outcome on an idle printer counts for this job unless
// it names a different file: after "a.gcode" was seen printing, idle and cancelled with "a.gcode"
// ends the job cancelled, but with "b.gcode" the outcome is ignored and the job fails as stopped.
AdapterStatus named(AdapterStatus s, std::string name) {
  s.job_name = std::move(name);
  return s;
}

const WatchEvent kNoAnswer = event(Kind::no_answer);
// Most cases go through this status first, which is why so many of them expect 0.25 as the last
// progress.
const WatchEvent kPrinting = seen(st(PrinterState::printing, 0.25, 900));
// The user's cancel doesn't end the watch by itself. It moves to `cancelling` and asks for
// cancel_print; the answer to that comes in as a further event.
const WatchEvent kCancel = event(Kind::job_cancelled);
// Leads to one more status read instead of an end. In that read, finished gives done if the print
// was seen or confirmed as started and cancelled if not; an error gives failed; printing gives
// failed with the text of this error, unless the status already says cancelled. Idle, offline and
// no answer give cancelled.
const WatchEvent kNothingToCancel = event(Kind::nothing_to_cancel, AdapterError::no_print());

// The last step a case expects.
struct Want {
  // The fields from `status` on are compared only when the action is report or finish, so a helper
  // that sets just the phase and the action can leave them alone.
  Phase phase;
  Action action;
  JobStatus status = JobStatus::printing;
  std::optional<std::string> text;
  std::optional<double> progress;
  std::optional<std::uint64_t> time_left;
};
// Expects a step that reports nothing. The phase can still be a new one, as in
// stays(Phase::cancelling, Action::cancel_print).
Want stays(Phase phase, Action action = Action::poll) { return {phase, action}; }
// Expects a running report. Leaving out progress or time left means that the report must not have
// it, not that it goes unchecked.
Want reports(Phase phase, std::optional<double> progress = std::nullopt,
             std::optional<std::uint64_t> time_left = std::nullopt) {
  return {phase, Action::report, JobStatus::printing, std::nullopt, progress, time_left};
}
// Expects the final step, which must carry no time left. Its progress is the last one seen, even
// for a print that is done: finished after 0.25 gives 0.25 here, and finish_job turns that into
// 1.0 in the report.
Want ends(JobStatus status, std::optional<std::string> text = std::nullopt,
          std::optional<double> progress = std::nullopt) {
  return {Phase::ended, Action::finish, status, std::move(text), progress};
}

// One walk through the table: how the watch starts, the events in order, and the name shown when a
// check fails.
struct Case {
  const char* name;
  WatchStart start;
  std::vector<WatchEvent> events;
  Want want;  // after the last event
};

TEST(WatchStates, EveryTransition) {
  // Taken from the code under test, so a change of its wording doesn't break this table; the watch
  // test spells the text out.
  const std::string restarted(kRestartedText);
  // Nothing is known about the print yet, so idle and finished both keep polling, and past the
  // time-out both fail as not started. Offline, needs approval and no answer keep waiting even
  // past the time-out. An error ends the job at once.
  const auto h = WatchStart::handed_over;
  // The printer has already said that the print started, so a finished status means done without
  // the print ever being seen. Idle still waits, and fails past the time-out as it does for a
  // plain hand-over.
  const auto c = WatchStart::confirmed;
  // Here idle ends the job at the first read, with no start time-out involved. A printing status
  // is reported but the phase stays `resumed`, so a later idle at 0.25 gives the restart text and
  // not "Voron stopped the print".
  const auto r = WatchStart::resumed;
  // Once started, a status is reported if it moved enough since the last report: from 0.25, a step
  // to 0.252 is dropped and one to 0.255 is sent, as is a time left going from 900 to 840. For an
  // idle printer the order is its own outcome, then an outcome seen while printing, then the last
  // progress: 0.995 counts as done, 0.98 as stopped.
  const Case cases[] = {
      // Handed over, not yet seen printing.
      {"awaiting: no answer", h, {kNoAnswer}, stays(Phase::awaiting_start)},
      {"awaiting: offline past the time-out", h, {late(st(PrinterState::offline))}, stays(Phase::awaiting_start)},
      {"awaiting: needs approval past the time-out",
       h,
       {late(st(PrinterState::needs_approval))},
       stays(Phase::awaiting_start)},
      {"awaiting: idle", h, {seen(st(PrinterState::idle))}, stays(Phase::awaiting_start)},
      {"awaiting: idle past the time-out",
       h,
       {late(st(PrinterState::idle))},
       ends(JobStatus::failed, "Voron didn't start the print")},
      {"awaiting: finished", h, {seen(st(PrinterState::finished))}, stays(Phase::awaiting_start)},
      {"awaiting: finished past the time-out",
       h,
       {late(st(PrinterState::finished))},
       ends(JobStatus::failed, "Voron didn't start the print")},
      {"awaiting: printing", h, {kPrinting}, reports(Phase::started, 0.25, 900)},
      {"awaiting: paused without progress", h, {seen(st(PrinterState::paused))}, reports(Phase::started)},
      {"awaiting: error with its message",
       h,
       {seen(st(PrinterState::error, {}, {}, PrintOutcome::failed, "Clog"))},
       ends(JobStatus::failed, "Clog")},
      {"awaiting: error without one",
       h,
       {seen(st(PrinterState::error))},
       ends(JobStatus::failed, "Voron reported an error")},
      {"awaiting: the session ends", h, {event(Kind::session_ended)}, stays(Phase::left, Action::stop)},
      {"awaiting: the job is cancelled", h, {kCancel}, stays(Phase::cancelling, Action::cancel_print)},

      // The printer said the print started.
      {"confirmed: finished",
       c,
       {seen(st(PrinterState::finished, 1.0, {}, PrintOutcome::done))},
       ends(JobStatus::done)},
      {"confirmed: idle", c, {seen(st(PrinterState::idle))}, stays(Phase::confirmed_start)},
      {"confirmed: idle past the time-out",
       c,
       {late(st(PrinterState::idle))},
       ends(JobStatus::failed, "Voron didn't start the print")},
      {"confirmed: offline", c, {late(st(PrinterState::offline))}, stays(Phase::confirmed_start)},
      {"confirmed: paused", c, {seen(st(PrinterState::paused, 0.5))}, reports(Phase::started, 0.5)},
      {"confirmed: error", c, {seen(st(PrinterState::error))}, ends(JobStatus::failed, "Voron reported an error")},
      {"confirmed: the session ends", c, {event(Kind::session_ended)}, stays(Phase::left, Action::stop)},

      // Seen printing.
      {"started: a small step is thinned",
       h,
       {kPrinting, seen(st(PrinterState::printing, 0.252, 900))},
       stays(Phase::started)},
      {"started: a step of 0.005",
       h,
       {kPrinting, seen(st(PrinterState::paused, 0.255, 900))},
       reports(Phase::started, 0.255, 900)},
      {"started: a time-left jump of 60 s",
       h,
       {kPrinting, seen(st(PrinterState::printing, 0.25, 840))},
       reports(Phase::started, 0.25, 840)},
      {"started: no answer", h, {kPrinting, kNoAnswer}, stays(Phase::started)},
      {"started: offline", h, {kPrinting, seen(st(PrinterState::offline))}, stays(Phase::started)},
      {"started: finished",
       h,
       {kPrinting, seen(st(PrinterState::finished))},
       ends(JobStatus::done, std::nullopt, 0.25)},
      {"started: idle, done",
       h,
       {kPrinting, seen(st(PrinterState::idle, {}, {}, PrintOutcome::done))},
       ends(JobStatus::done, std::nullopt, 0.25)},
      {"started: idle, failed",
       h,
       {kPrinting, seen(st(PrinterState::idle, {}, {}, PrintOutcome::failed, "Heater failed"))},
       ends(JobStatus::failed, "Heater failed", 0.25)},
      {"started: idle, cancelled",
       h,
       {kPrinting, seen(st(PrinterState::idle, {}, {}, PrintOutcome::cancelled))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"started: idle past the time-out, no outcome",
       h,
       {kPrinting, late(st(PrinterState::idle))},
       ends(JobStatus::failed, "Voron stopped the print", 0.25)},
      {"started: idle at 0.995",
       h,
       {seen(st(PrinterState::printing, 0.995)), seen(st(PrinterState::idle))},
       ends(JobStatus::done, std::nullopt, 0.995)},
      {"started: idle at 0.98",
       h,
       {seen(st(PrinterState::printing, 0.98)), seen(st(PrinterState::idle))},
       ends(JobStatus::failed, "Voron stopped the print", 0.98)},
      {"started: the last progress stays when a status has none",
       h,
       {kPrinting, seen(st(PrinterState::printing)), seen(st(PrinterState::idle))},
       ends(JobStatus::failed, "Voron stopped the print", 0.25)},
      {"started: Cancelling seen, then idle saying nothing",
       h,
       {kPrinting, seen(st(PrinterState::printing, 0.25, 900, PrintOutcome::cancelled, "Cancelling")),
        seen(st(PrinterState::idle))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"started: the idle printer's own outcome comes before one seen",
       h,
       {seen(st(PrinterState::printing, 0.5, {}, PrintOutcome::cancelled)),
        seen(st(PrinterState::idle, {}, {}, PrintOutcome::done))},
       ends(JobStatus::done, std::nullopt, 0.5)},
      {"started: idle cancelled, the file seen printing",
       h,
       {seen(named(st(PrinterState::printing, 0.25), "a.gcode")),
        seen(named(st(PrinterState::idle, {}, {}, PrintOutcome::cancelled), "a.gcode"))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"started: idle cancelled, another file",
       h,
       {seen(named(st(PrinterState::printing, 0.25), "a.gcode")),
        seen(named(st(PrinterState::idle, {}, {}, PrintOutcome::cancelled), "b.gcode"))},
       ends(JobStatus::failed, "Voron stopped the print", 0.25)},
      {"started: error",
       h,
       {kPrinting, seen(st(PrinterState::error, {}, {}, PrintOutcome::failed, "Runaway"))},
       ends(JobStatus::failed, "Runaway", 0.25)},
      {"started: the session ends", h, {kPrinting, event(Kind::session_ended)}, stays(Phase::left, Action::stop)},
      {"started: the job is cancelled", h, {kPrinting, kCancel}, stays(Phase::cancelling, Action::cancel_print)},

      // Taken up after a restart.
      {"resumed: idle without an outcome", r, {seen(st(PrinterState::idle))}, ends(JobStatus::failed, restarted)},
      {"resumed: idle failed without a message",
       r,
       {seen(st(PrinterState::idle, {}, {}, PrintOutcome::failed))},
       ends(JobStatus::failed)},
      {"resumed: finished", r, {seen(st(PrinterState::finished))}, ends(JobStatus::done)},
      {"resumed: printing stays resumed", r, {kPrinting}, reports(Phase::resumed, 0.25, 900)},
      {"resumed: seen printing, then idle at 0.25",
       r,
       {kPrinting, seen(st(PrinterState::idle))},
       ends(JobStatus::failed, restarted, 0.25)},
      {"resumed: offline", r, {late(st(PrinterState::offline))}, stays(Phase::resumed)},
      {"resumed: error", r, {seen(st(PrinterState::error))}, ends(JobStatus::failed, "Voron reported an error")},
      {"resumed: the session ends", r, {event(Kind::session_ended)}, stays(Phase::left, Action::stop)},
      {"resumed: the job is cancelled", r, {kCancel}, stays(Phase::cancelling, Action::cancel_print)},

      // The job's cancel.
      {"cancelling: done",
       h,
       {kPrinting, kCancel, event(Kind::cancel_done)},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"cancelling: refused",
       h,
       {kPrinting, kCancel, event(Kind::cancel_failed, AdapterError::busy())},
       ends(JobStatus::failed, "Couldn't cancel: Voron is busy with another print.", 0.25)},
      {"cancelling: nothing to cancel",
       h,
       {kPrinting, kCancel, kNothingToCancel},
       stays(Phase::checking_cancel, Action::read_after_cancel)},

      // Nothing to cancel: the state read once more says how the print ended.
      {"checking: no answer",
       h,
       {kPrinting, kCancel, kNothingToCancel, kNoAnswer},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"checking: finished",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::finished, 1.0, {}, PrintOutcome::done))},
       ends(JobStatus::done, std::nullopt, 0.25)},
      {"checking: finished, the print said started",
       c,
       {kCancel, kNothingToCancel, seen(st(PrinterState::finished))},
       ends(JobStatus::done)},
      {"checking: finished, never seen started",
       h,
       {kCancel, kNothingToCancel, seen(st(PrinterState::finished))},
       ends(JobStatus::cancelled)},
      {"checking: error",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::error, {}, {}, PrintOutcome::failed, "Runaway"))},
       ends(JobStatus::failed, "Runaway", 0.25)},
      {"checking: error without a message",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::error))},
       ends(JobStatus::failed, "Voron reported an error", 0.25)},
      {"checking: printing still",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::printing, 0.3))},
       ends(JobStatus::failed, "Couldn't cancel: Voron has no print to cancel.", 0.25)},
      {"checking: cancelling already",
       h,
       {kPrinting, kCancel, kNothingToCancel,
        seen(st(PrinterState::printing, 0.3, {}, PrintOutcome::cancelled, "Cancelling"))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"checking: idle",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::idle))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},
      {"checking: offline",
       h,
       {kPrinting, kCancel, kNothingToCancel, seen(st(PrinterState::offline))},
       ends(JobStatus::cancelled, std::nullopt, 0.25)},

      // Over: nothing more happens.
      {"ended: a late status", h, {seen(st(PrinterState::error)), kPrinting}, stays(Phase::ended, Action::stop)},
      {"left: a late status", h, {event(Kind::session_ended), kPrinting}, stays(Phase::left, Action::stop)},
  };
  // Collects the phases that some event was fed to, for the completeness check after the loop.
  std::set<Phase> from;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new watch for each case, since phase, last progress and seen outcome all carry over
    // between steps.
    Watch watch(k.start, "Voron");
    WatchStep step;
    for (const auto& e : k.events) {
      // Taken before the step, so a phase that is merely reached doesn't count. That is why the
      // `ended` and `left` cases feed one more status after the end.
      from.insert(watch.phase());
      step = watch.step(e);
      // Checked after every event, not just the last: the phase in the returned step and the one
      // the watch keeps must agree.
      EXPECT_EQ(step.phase, watch.phase());
    }
    EXPECT_EQ(step.phase, k.want.phase);
    EXPECT_EQ(step.action, k.want.action);
    // For the other actions these fields are not compared, as the expectation holds nothing but
    // defaults there.
    if (k.want.action == Action::finish || k.want.action == Action::report) {
      EXPECT_EQ(step.status, k.want.status);
      EXPECT_EQ(step.text, k.want.text);
      EXPECT_EQ(step.progress, k.want.progress);
      EXPECT_EQ(step.time_left, k.want.time_left);
    }
  }
  // Every state took a step in some case.
  EXPECT_EQ(from.size(), 8u);
  // Together with the size check this means exactly these eight phases. A new phase needs a case
  // that steps from it, an entry in this list and a higher count. A failure prints the number of
  // the phase that is missing.
  for (const auto phase : {Phase::awaiting_start, Phase::confirmed_start, Phase::started, Phase::resumed,
                           Phase::cancelling, Phase::checking_cancel, Phase::ended, Phase::left}) {
    EXPECT_TRUE(from.contains(phase)) << static_cast<int>(phase);
  }
}

// Quick polls only until the print is seen or the watch was resumed.
TEST(WatchStates, QuickPollsUntilThePrintIsSeen) {
  // One watch for each way to start; the first two poll quickly before any event, the resumed one
  // doesn't.
  Watch handed(WatchStart::handed_over, "Voron");
  Watch confirmed(WatchStart::confirmed, "Voron");
  Watch resumed(WatchStart::resumed, "Voron");
  EXPECT_TRUE(handed.quick_polls());
  EXPECT_TRUE(confirmed.quick_polls());
  EXPECT_FALSE(resumed.quick_polls());
  // An idle printer hasn't shown the print yet, so the quick polls go on.
  handed.step(seen(st(PrinterState::idle)));
  EXPECT_TRUE(handed.quick_polls());
  // The first printing status moves the watch to `started`, which ends the quick polls.
  handed.step(kPrinting);
  EXPECT_FALSE(handed.quick_polls());
}

}  // namespace
}  // namespace vesk::runner
