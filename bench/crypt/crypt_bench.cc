// Wrap and unwrap of the QEL key and AES-GCM encryption and decryption of a 64-byte credential,
// against the rates that `openssl speed` measures for the same primitives on the same machine:
// RSA-2048 verify (the public-key operation a wrap is) and sign (the private-key operation an
// unwrap is), and AES-256-GCM over 64-byte blocks.
//   crypt_bench [seconds]    (figures only mean something in an optimised build)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "microservices/common/crypt/crypt.h"
#include "shared/qlog/qlog.h"

namespace {

// Calls op in batches of 20 between looks at the clock, so that reading the clock weighs little on
// a fast operation. The first false from op ends the whole program, since a failing call may be
// quicker than a real one and would inflate the rate.
double Rate(double seconds, const std::function<bool()>& op) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (Clock::now() < until) {
    for (int i = 0; i < 20; ++i) {
      if (!op()) {
        std::fprintf(stderr, "operation failed\n");
        std::exit(1);
      }
    }
    n += 20;
  }
  // The last batch runs past the deadline, so the count is divided by the time really taken: 400
  // calls in 0.41 s give 976 per second, not the 1000 that the planned 0.4 s would give.
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns what openssl prints in its machine-readable form, with the progress text on stderr
// dropped. When the command cannot be started the text is empty, the scans find nothing and the
// rates stay 0. args goes to the shell unquoted, so callers pass only fixed words and digits.
std::string Openssl(const std::string& args) {
  std::string cmd = "openssl speed -mr " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) out += line;
  pclose(p);
  return out;
}

struct OpensslRates {
  double sign = 0, verify = 0, gcm_encrypt = 0, gcm_decrypt = 0;
};

// Operations per second from the machine-readable lines "+F2:n:2048:sign:verify" and
// "+F:n:AES-256-GCM:bytes-per-second" (64-byte blocks).
OpensslRates MeasureOpenssl(double seconds) {
  // openssl takes whole seconds, so the time is rounded and held to at least 1: the default run
  // asks for 6 / 15 = 0.4 s and gets 1, while 30 / 15 = 2 stays 2.
  const std::string s = std::to_string(std::max(1, static_cast<int>(seconds + 0.5)));
  OpensslRates r;
  auto scan_rsa = [&](const std::string& text) {
    // Moving one character past each match lets the search go on to later lines; if several fit,
    // the last one wins.
    for (size_t at = 0; (at = text.find("+F2:", at)) != std::string::npos; ++at) {
      int n = 0, bits = 0;
      double sign = 0, verify = 0;
      // All four fields must be read, so a cut-off line or another key size leaves the rates as
      // they were.
      if (std::sscanf(text.c_str() + at, "+F2:%d:%d:%lf:%lf", &n, &bits, &sign, &verify) == 4 &&
          bits == 2048) {
        r.sign = sign;
        r.verify = verify;
      }
    }
  };
  auto scan_gcm = [](const std::string& text) {
    const size_t at = text.find("AES-256-GCM:");
    // 12 is the length of "AES-256-GCM:", so the number starts right after it. Dividing bytes by
    // the 64-byte block gives operations: 640000000 bytes/s is 10000000 per second. No match gives
    // 0.
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + 12) / 64;
  };
  scan_rsa(Openssl("-seconds " + s + " rsa2048"));
  r.gcm_encrypt = scan_gcm(Openssl("-seconds " + s + " -evp aes-256-gcm -bytes 64"));
  r.gcm_decrypt = scan_gcm(Openssl("-seconds " + s + " -decrypt -evp aes-256-gcm -bytes 64"));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The time is split into 15 slots, three rounds of five, but each openssl run lasts at least a
  // second, so a short run takes longer than asked.
  double seconds = argc > 1 ? std::atof(argv[1]) : 6;
  platform::IgnoreError(qlog::QlogInit({.Out = -1, .Level = "error"}), "it always succeeds");
  char tmpl[] = "/tmp/crypt-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  if (auto err = qcrypt::GenerateAndWriteKeyPair(dir)) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  qcrypt::KeyLock keys = qcrypt::LockKeys();
  if (auto err = keys.InitKeys(dir)) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  // InitKeys has read the pair by now, and the rounds work from keys alone.
  std::filesystem::remove_all(dir);
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  // wrapped and blob are made once, as the fixed inputs of unwrap and open, so those two time only
  // the reverse operation.
  const std::string wrapped = *keys.WrapQELKey(key);
  const std::string cred(64, 'c');
  const std::string blob = *qcrypt::EncryptGCM(cred, key);

  auto wrap = [&] { return keys.WrapQELKey(key).has_value(); };
  auto unwrap = [&] { return keys.UnwrapQELKey(wrapped).has_value(); };
  auto seal = [&] { return qcrypt::EncryptGCM(cred, key).has_value(); };
  auto open = [&] { return qcrypt::DecryptGCM(blob, key).has_value(); };
  // The machine is shared: alternate the measurements and keep the best round of each.
  double w = 0, u = 0, e = 0, d = 0;
  OpensslRates ref;
  for (int round = 0; round < 3; ++round) {
    w = std::max(w, Rate(seconds / 15, wrap));
    u = std::max(u, Rate(seconds / 15, unwrap));
    e = std::max(e, Rate(seconds / 15, seal));
    d = std::max(d, Rate(seconds / 15, open));
    OpensslRates r = MeasureOpenssl(seconds / 15);
    ref.sign = std::max(ref.sign, r.sign);
    ref.verify = std::max(ref.verify, r.verify);
    ref.gcm_encrypt = std::max(ref.gcm_encrypt, r.gcm_encrypt);
    ref.gcm_decrypt = std::max(ref.gcm_decrypt, r.gcm_decrypt);
  }
  std::printf(
      "WrapQELKey (RSA-OAEP encrypt):          %12.0f /s   openssl rsa2048 verify %12.0f /s\n", w,
      ref.verify);
  std::printf(
      "UnwrapQELKey (RSA-OAEP decrypt):        %12.0f /s   openssl rsa2048 sign   %12.0f /s\n", u,
      ref.sign);
  std::printf(
      "EncryptGCM, 64 bytes:                   %12.0f /s   openssl aes-256-gcm    %12.0f /s\n", e,
      ref.gcm_encrypt);
  std::printf(
      "DecryptGCM, 64 bytes:                   %12.0f /s   openssl aes-256-gcm -d %12.0f /s\n", d,
      ref.gcm_decrypt);
  // A rate of 0 means openssl gave no usable line. One such rate drops all four ratios, which
  // avoids a division by zero.
  if (ref.verify > 0 && ref.sign > 0 && ref.gcm_encrypt > 0 && ref.gcm_decrypt > 0) {
    std::printf("ratio wrap / openssl verify:            %10.2f\n", w / ref.verify);
    std::printf("ratio unwrap / openssl sign:            %10.2f\n", u / ref.sign);
    std::printf("ratio GCM encrypt / openssl:            %10.2f\n", e / ref.gcm_encrypt);
    std::printf("ratio GCM decrypt / openssl:            %10.2f\n", d / ref.gcm_decrypt);
  }
  return 0;
}
