// A self-signed certificate for 127.0.0.1 (or a name), made with the system's openssl: no root
// vouches for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"

namespace belvane::testsupport {

struct SelfSigned {
  std::string key;   // key.pem in the given directory
  std::string cert;  // cert.pem beside it
};

// Fails when openssl is missing or refuses; the error carries its words. `host` is the name or
// IPv4 address the certificate is for.
inline Result<SelfSigned> makeSelfSigned(const std::filesystem::path& dir,
                                         const std::string& host = "127.0.0.1") {
  const bool isAddress = host.find_first_not_of("0123456789.") == std::string::npos;
  const std::string openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) return Error("no openssl to make a certificate");
  std::filesystem::create_directories(dir);
  SelfSigned out{(dir / "key.pem").string(), (dir / "cert.pem").string()};
  Invocation inv;
  inv.argv = {openssl,
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              out.key,
              "-out",
              out.cert,
              "-days",
              "1",
              "-subj",
              "/CN=" + host,
              "-addext",
              std::string("subjectAltName=") + (isAddress ? "IP:" : "DNS:") + host};
  inv.stderrMode = StderrMode::Capture;
  auto proc = Process::start(Scope::background().withTimeout(std::chrono::seconds(20)), inv);
  if (!proc.ok()) return proc.error();
  if (!(*proc)->wait().success()) return Error("openssl failed: " + (*proc)->stderrText());
  return out;
}

}  // namespace belvane::testsupport
