// Costs that must stay flat with many printers: one snapshot per burst of printer changes, and
// an event parser that reads a long line once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "agent/events.hpp"
#include "agent/printers.hpp"
#include "agent_linked_fixture.hpp"

using namespace vesk;
using namespace vesk::agent::testing;

namespace {

std::string bambu_printers(int n) {
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) list += ",";
    list += fmt::format(R"({{"id":"p{}","kind":"bambu_connect","name":"Printer {}","serial":"S{}"}})", i, i, i);
  }
  return list + "]";
}

}  // namespace

TEST(StatusBatch, HoldsThisThreadsPublishesAndSendsOnce) {
  LinkedAgent la;
  la.begin_session();  // printers belong to a session
  const auto before = la.agent->state_tx.version();
  {
    agent::StatusBatch batch(*la.agent);
    for (int i = 0; i < 30; ++i)
      agent::upsert_printer(la.agent, {fmt::format("p{}", i), api::PrinterKind::bambu_connect, "Printer"},
                            agent::Upsert::if_changed);
    {
      agent::StatusBatch inner(*la.agent);
      agent::remove_printer(la.agent, "p0");
    }
    EXPECT_EQ(la.agent->state_tx.version(), before) << "nothing sent inside the batch";
  }
  EXPECT_EQ(la.agent->state_tx.version(), before + 1);
  EXPECT_EQ(la.snapshot().printers.size(), 29u);

  // A batch that asked for nothing sends nothing.
  { agent::StatusBatch idle(*la.agent); }
  EXPECT_EQ(la.agent->state_tx.version(), before + 1);
}

TEST(StatusBatch, APrinterListIsOneSnapshotNotOnePerPrinter) {
  constexpr int kPrinters = 60;
  LinkedAgent la;
  la.svc.set_printers(bambu_printers(kPrinters));
  const auto session = la.begin_session();
  const auto before = la.agent->state_tx.version();
  auto task = rt::spawn("events", [a = la.agent, session] { agent::run_events(a, session); });
  ASSERT_TRUE(la.wait_snapshot([&](const auto& s) {
    return s.connection == api::ConnectionState::online && s.printers.size() == static_cast<std::size_t>(kPrinters);
  }));
  ASSERT_TRUE(la.svc.wait_for_requests("/api/vesk/jobs", 1, 5s));
  // "connecting", "online", the printer list, and at most a little else; not one per printer.
  EXPECT_LE(la.agent->state_tx.version() - before, 5u);
  EXPECT_EQ(la.snapshot().printers.front().name, "Printer 0");
  EXPECT_EQ(la.snapshot().printers.back().name, "Printer 9");  // name order
  session.cancel();
  EXPECT_TRUE(task.wait_for(5s));
}

TEST(EventStreamParser, ALongLineInManyPiecesIsOneFrame) {
  agent::EventStreamParser parser;
  const std::string value(300 * 1024, 'x');
  const std::string frame = "event: job\r\ndata: " + value + "\r\n\r\n";
  std::vector<agent::ServerEvent> got;
  // Cut so a piece ends right after the carriage return before a line feed.
  const std::size_t cut = frame.find("\r\n\r\n") + 1;
  for (std::size_t at = 0; at < frame.size();) {
    std::size_t n = std::min<std::size_t>(997, frame.size() - at);
    if (at < cut && at + n > cut) n = cut - at;
    auto frames = parser.push(std::string_view(frame).substr(at, n));
    ASSERT_TRUE(frames) << frames.error();
    got.insert(got.end(), frames->begin(), frames->end());
    at += n;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "job");
  EXPECT_EQ(got[0].data, value);

  // The bound still holds for a line that never ends, piece by piece.
  agent::EventStreamParser endless;
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) refused = !endless.push(std::string(1024, 'y'));
  EXPECT_TRUE(refused);
}
