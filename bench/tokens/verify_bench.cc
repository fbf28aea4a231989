// RS256 verification rate of a token seen for the first time (decoding and signature check),
// of one checked again (answered by the store's cache of verified tokens), and of the whole
// access-token check on a request, against the RSA-2048 verify rate that `openssl speed`
// measures on the same machine.
//   qjwt_verify_bench [seconds]    (figures only mean something in a Release build)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "microservices/common/api/listener/response_recorder.h"
#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/errors.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qjwt/client/client.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/test_keys.h"
#include "shared/qlog/qlog.h"

namespace {

double Rate(double seconds, const std::function<bool()>& op) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (Clock::now() < until) {
    for (int i = 0; i < 50; ++i) {
      if (!op()) {
        std::fprintf(stderr, "operation failed\n");
        std::exit(1);
      }
    }
    n += 50;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// verify/s of `openssl speed rsa2048`, from its machine-readable line "+F2:n:bits:sign:verify".
double OpensslVerifyRate(double seconds) {
  int whole = std::max(1, static_cast<int>(seconds + 0.5));
  std::string cmd = "openssl speed -seconds " + std::to_string(whole) + " -mr rsa2048 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double verify = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    int n = 0, bits = 0;
    double sign = 0, v = 0;
    if (std::sscanf(line, "+F2:%d:%d:%lf:%lf", &n, &bits, &sign, &v) == 4 && bits == 2048)
      verify = v;
  }
  pclose(p);
  return verify;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 6;
  platform::IgnoreError(qlog::QlogInit({.Out = -1, .Level = "error"}), "it always succeeds");
  qjwt::InitAccessRules();  // as the service does at start, outside the measured rounds
  qjwt::testing::TempDir dir;
  auto key = qjwt::testing::NewRsaKey();
  qjwt::testing::WriteText(dir / "cert.pem", qjwt::testing::SelfSignedCertPem(key.get()));
  qjwt::testing::WriteText(dir / "key.pem", qjwt::testing::Pkcs8KeyPem(key.get()));
  if (auto err =
          qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, dir / "cert.pem", dir / "key.pem")) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  qjwt::Claims claims = {{"sub", "alice"},
                         {"roles", "executeadmin"},
                         {"type", "uauth"},
                         {"uid", "cn=alice,ou=people,dc=example,dc=com"},
                         {"jti", "5f0c7b4e-8a51-4c0e-9d2b-2d5c2b3f9e11"}};
  const std::string token =
      qjwt::NewToken(qjwt::KeyStoreCertificate, claims, std::chrono::hours(1)).token;

  rest::Handler chain =
      rest::WithContext(rest::ContextErrorAdapter(qjwtclient::ValidateAuthenticationToken(
          qjwt::KeyStoreCertificate)([](rest::ResponseWriter&, rest::Request&) {})));
  auto store = qjwt::Instance(qjwt::KeyStoreCertificate).value();
  auto first = [&] {
    qjwt::ParseResult r =
        qjwt::Parse(token, [&](const qjwt::Token& t) { return store->GetTokenKey(t); });
    return r.err == nullptr && r.token.valid;
  };
  auto verify = [&] {
    return qjwt::ValidateToken(qjwt::KeyStoreCertificate, token).err == nullptr;
  };
  auto check = [&] {
    rest::Request r;
    r.method = "POST";
    r.target = r.path = "/api/v1/config/createservercerts";
    r.header.Add("Authorization", "Bearer " + token);
    rest::ResponseRecorder w;
    chain(w, r);
    return w.status() == 200;
  };
  // The machine is shared: alternate the three measurements and keep the best round of each.
  double fresh = 0, ours = 0, checks = 0, openssl = 0;
  for (int round = 0; round < 3; ++round) {
    fresh = std::max(fresh, Rate(seconds / 3, first));
    ours = std::max(ours, Rate(seconds / 3, verify));
    checks = std::max(checks, Rate(seconds / 3, check));
    openssl = std::max(openssl, OpensslVerifyRate(seconds / 3));
  }
  std::printf("RS256 token first seen (one thread):     %10.0f /s\n", fresh);
  std::printf("ValidateToken of a token seen before:    %10.0f /s\n", ours);
  std::printf("access-token check on a request:         %10.0f /s\n", checks);
  std::printf("openssl speed rsa2048 verify (one thread): %8.0f /s\n", openssl);
  if (openssl > 0) {
    std::printf("ratio first seen / openssl:              %10.2f\n", fresh / openssl);
    std::printf("ratio seen before / openssl:             %10.2f\n", ours / openssl);
    std::printf("ratio request check / openssl:           %10.2f\n", checks / openssl);
  }
  return 0;
}
