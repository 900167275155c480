// A self-signed certificate for 127.0.0.1 and localhost, made for one test run:
// the mock upstream serves HTTPS with it and clients trust it as an extra CA.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace larkspan::testing {

struct TestCertificate {
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
};

/// Writes "cert.pem" and "key.pem" into `dir` (created when missing). `extra_names` are
/// more subject alternative names ("IP:93.184.215.14"), for a host a test proxy maps here.
TestCertificate make_test_certificate(const std::filesystem::path& dir, std::string_view extra_names = {});

}  // namespace larkspan::testing
