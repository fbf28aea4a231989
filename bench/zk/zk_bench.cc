// A parameter read through our client (GetConfigParam: existence test and read on the shared
// connection) against the same read through kazoo (exists + get), on one local TLS server.
// Run: build/bench/zk/zk_bench [reads]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/shell.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

using qeltest::Quote;
using qeltest::ShOrExit;

// Puts one file into the host tree the benchmark builds. Missing parent directories are created
// first, because neither the copy nor the stream makes them. An existing target is replaced in
// both branches.
void Put(const std::string& path, const std::string& from_file_or_text, bool is_file) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (is_file) {
    std::filesystem::copy_file(from_file_or_text, path,
                               std::filesystem::copy_options::overwrite_existing);
  } else {
    std::ofstream(path) << from_file_or_text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string src = qeltest::SourceDir();
  // mkdtemp writes the unique suffix over the six X's in place, so the template has to be a
  // writable array and not a pointer to a literal.
  char tmpl[] = "/tmp/qel-zkbench-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  const std::string pki = tmp + "/pki", root = tmp + "/root";
  ::setenv("QEL_HOST_ROOT", root.c_str(), 1);
  ShOrExit("bash " + Quote(src + "/tests/fixtures/pki.sh") + " " + Quote(pki));
  const std::string qel = root + "/etc/opt/velmor/qel";
  Put(qel + "/certs/servercert.pem", pki + "/server.crt", true);
  Put(qel + "/certs/serverkey.pem", pki + "/server.key", true);
  Put(qel + "/certs/rootCAs/SSCert.pem", pki + "/ca.crt", true);
  Put(qel + "/zkdigest.config", "password=Bench123\n", false);
  zktest::Server zk{.dir = tmp + "/zk", .pki = pki};
  if (!zktest::Start(zk)) {
    std::filesystem::remove_all(tmp);
    return 1;
  }
  const std::string uri = zk.uri();
  // The address is asked of the fixture only after it has started, and is published before the
  // first client call below.
  platform::SetEnv("ZK_URI", uri);

  int status = 0;
  // An Err that tests true is a failure. The value stored here is the one the timed loop reads, so
  // a failed write skips both measurements but not the cleanup.
  if (platform::Err e = qzk::SetConfigParam("kafkauri", "127.0.0.1:9093")) {
    std::cerr << "write failed: " << platform::ErrorText(e) << "\n";
    status = 1;
  } else {
    // Fifty untimed reads come first, so that one-time costs such as connecting stay out of the
    // average.
    for (int i = 0; i < 50; ++i) (void)qzk::GetConfigParam("kafkauri");
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < reads; ++i) {
      if (!qzk::GetConfigParam("kafkauri")) status = 1;
    }
    // Seconds per read: 2000 reads in 0.5 s give 0.00025, printed below as 250.0 us.
    const double ours =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reads;
    // kazoo does the same two round trips per read: an existence test and a get.
    const double kazoo = std::stod(ShOrExit(
        "/usr/bin/python3 " + Quote(src + "/bench/zk/kazoo_read.py") + " " + Quote(uri) + " " +
        Quote(pki) + " qeluser Bench123 /kandorwell/qel/config/kafkauri " + std::to_string(reads)));
    std::printf("cores=%ld reads=%d\n", ::sysconf(_SC_NPROCESSORS_ONLN), reads);
    std::printf("ours:  %.1f us per parameter read (exists + get)\n", ours * 1e6);
    std::printf("kazoo: %.1f us per exists + get\n", kazoo * 1e6);
    // Above 1 our client is the faster: 500 us against 250 us prints 2.00.
    std::printf("ratio kazoo/ours: %.2f\n", kazoo / ours);
  }
  // The client lets go before its server stops, and the directory holding the server's files is
  // removed last.
  qzk::Reset();
  zktest::Stop(zk);
  std::filesystem::remove_all(tmp);
  return status;
}
