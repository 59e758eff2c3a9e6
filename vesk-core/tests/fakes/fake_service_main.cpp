// The fake Quillforge service as a program, for trying the agent by hand:
//   vesk-fake-service [--port N] [--printers N] [--jobs N]
// then run the program with QUILLFORGE_URL set to the printed address. The approval page of a
// pairing has Approve and Deny buttons; events can be pushed with
//   curl -X POST --data '{"jobId":"job-1"}' 'http://127.0.0.1:N/control/event?name=job'

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fakes/fake_service.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: vesk-fake-service [--port N] [--printers N] [--jobs N]\n");
  return 2;
}

bool number_arg(int argc, char** argv, int& i, int& out) {
  if (i + 1 >= argc) return false;
  char* end = nullptr;
  long v = std::strtol(argv[i + 1], &end, 10);
  if (end == argv[i + 1] || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<int>(v);
  ++i;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, printers = 2, jobs = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool ok = false;
    if (a == "--port") ok = number_arg(argc, argv, i, port);
    if (a == "--printers") ok = number_arg(argc, argv, i, printers);
    if (a == "--jobs") ok = number_arg(argc, argv, i, jobs);
    if (!ok) return usage();
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vesk::fakes::FakeService service({.port = port});
  std::string list = "[";
  const char* kinds[] = {"moonraker", "octoprint", "prusalink", "bambu_connect"};
  for (int i = 0; i < printers; ++i) {
    if (i > 0) list += ",";
    list += "{\"id\":\"printer-" + std::to_string(i + 1) + "\",\"kind\":\"" + kinds[i % 4] +
            "\",\"name\":\"Printer " + std::to_string(i + 1) + "\",\"host\":\"127.0.0.1\",\"port\":" +
            std::to_string(7125 + i) + "}";
  }
  list += "]";
  service.set_printers(list);
  for (int i = 0; i < jobs; ++i) {
    vesk::fakes::FakeJob job;
    job.id = "job-" + std::to_string(i + 1);
    job.printer_json = "{\"id\":\"printer-1\",\"kind\":\"moonraker\",\"name\":\"Printer 1\",\"host\":\"127.0.0.1\",\"port\":7125}";
    job.file_name = "cube-" + std::to_string(i + 1) + ".gcode";
    job.file_bytes = "; a small test print\nG28\nG1 Z5 F3000\n";
    service.add_job(job);
  }
  service.set_report_in(30);

  std::printf("fake Quillforge service at %s (files also at %s)\n", service.base_url().c_str(),
              service.other_origin_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  service.stop();
  return 0;
}
