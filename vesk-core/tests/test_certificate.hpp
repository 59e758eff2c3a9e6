#pragma once
// A certificate authority of a test's own: a self-signed certificate for a few made-up names
// (never loopback ones) with its key, made by the openssl program in a temporary folder. Only a
// client given `cert` as its CA file trusts it, so nothing outside the test does.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::testutil {

class TestCertificate {
 public:
  explicit TestCertificate(const std::vector<std::string>& names) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-cert-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        names.front() + " -addext subjectAltName=" + san + " -keyout '" + key().string() + "' -out '" +
        cert().string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl couldn't make a test certificate");
  }
  ~TestCertificate() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace vesk::testutil
