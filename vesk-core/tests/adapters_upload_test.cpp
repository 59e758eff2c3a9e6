// Uploads stream the print file from disk: a 100 MiB file leaves the process's resident memory
// flat (the fake printer in this same process keeps only the first megabyte it receives).

#include <gtest/gtest.h>

#include "adapters/moonraker.hpp"
#include "adapters/printer_http.hpp"
#include "adapters/prusalink.hpp"
#include "adapters_test_util.hpp"
#include "fakes/fake_printers.hpp"

namespace vesk::adapters {
namespace {

constexpr std::uint64_t kFileSize = 100ull * 1024 * 1024;
// Far below the file's size, well above what buffers and the sanitizers' bookkeeping take.
constexpr long kMaxGrowthKiB = 40 * 1024;

TEST(Upload, HundredMebibytesKeepMemoryFlat) {
  TempDir dir;
  auto file = dir.path() / "big.gcode";
  ASSERT_TRUE(make_sparse_file(file, kFileSize));
  if (!reset_peak_rss()) GTEST_SKIP() << "the kernel doesn't let this process reset its peak memory";

  struct Run {
    const char* name;
    std::function<AdapterResult<Handover>()> send;
    std::function<fakes::RecordedRequest()> last;
  };
  fakes::FakePrusaLink prusa;
  prusa.set_api_key("k");
  fakes::FakeMoonraker moon;
  auto http = make_printer_http_client();
  PrusaLinkAdapter prusa_adapter(prusa.base_url(), "maker", "k", std::nullopt, http);
  MoonrakerAdapter moon_adapter(moon.base_url(), std::nullopt, http);
  Run runs[] = {
      {"raw body", [&] { return prusa_adapter.send(file, "big.gcode", {}); }, [&] { return prusa.requests().back(); }},
      {"multipart", [&] { return moon_adapter.send(file, "big.gcode", {}); }, [&] { return moon.requests().back(); }},
  };
  for (auto& run : runs) {
    SCOPED_TRACE(run.name);
    ASSERT_TRUE(reset_peak_rss());
    long before = proc_status_kib("VmRSS");
    auto sent = run.send();
    long peak = proc_status_kib("VmHWM");
    ASSERT_TRUE(sent.has_value()) << fmt_adapter_error(sent.error());
    auto req = run.last();
    std::uint64_t received = req.parts.empty() ? req.body_size : req.parts.back().size;
    EXPECT_EQ(received, kFileSize);
    EXPECT_LT(peak - before, kMaxGrowthKiB) << "peak " << peak << " KiB, before " << before << " KiB";
  }
}

}  // namespace
}  // namespace vesk::adapters
