// Measures download and upload speed on loopback, the session's transfers
// against the one-shot client's (both now run one transfer routine). Not a
// test: run by hand, prints MB/s. Usage: bench_transfer_throughput [MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/OneShot.h"
#include "engine/FTPclient.h"
#include "tests/support/RealServers.h"

namespace {

// Runs the operation once and times it on the steady clock, so a change of the system time cannot
// distort the figure. The return value is the elapsed seconds, and the operation's own success
// leaves through ok.
double Seconds(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The factor 1.048576 turns MiB into millions of bytes: 512 MiB in 2 s prints 268.4 MB/s. A failed
// run still gets its line, with FAILED behind the figure.
void Report(const char* what, double mib, double seconds, bool ok) {
  std::printf("%-40s %8.1f MB/s  (%.2f s)%s\n", what, mib * 1.048576 / seconds, seconds, ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  if (auto why = testsupport::Proftpd::Unavailable(); !why.empty()) {
    std::printf("no server: %s\n", why.c_str());
    return 1;
  }
  testsupport::Proftpd server;
  // VELKFTP_THROUGHPUT_DIR: where the local files go (a tmpfs takes the disk
  // out of the measurement).
  const char* where = std::getenv("VELKFTP_THROUGHPUT_DIR");
  const std::filesystem::path local =
      std::filesystem::path(where ? where : std::filesystem::temp_directory_path().c_str()) / "velkftp-throughput";
  std::filesystem::create_directories(local);
  {
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The stream lives only in this inner block, so its destructor flushes and closes the file
    // before the first client asks for it.
    std::ofstream out(server.root() / "big", std::ios::binary);
    for (size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::printf("%zu MiB on loopback, proftpd, passive\n", mib);
  bool ok = false;
  // Both rounds reuse the same file names. Comparing them shows what only the first pass pays for,
  // such as cold caches.
  for (int round = 0; round < 2; ++round) {
    FTPclient client;
    if (!client.LogOn(server.host(), server.port(), server.user(), server.password(), "", "", "", "", 21, 0)) return 1;
    // The last argument is 1 for this download and 0 for the upload below. The order matters,
    // since the upload sends the local file that this download has just written.
    double s = Seconds([&] { return client.TransferFile("big", (local / "a").string(), 1, 1) == 1; }, ok);
    Report("GetFile (session)", double(mib), s, ok);
    s = Seconds([&] { return client.TransferFile("up-a", (local / "a").string(), 1, 0) == 1; }, ok);
    Report("PutFile (session)", double(mib), s, ok);
    client.LogOff();

    OneShotClient express;
    express.OpenSession();
    if (!express.Connect(server.host(), server.port(), server.user(), server.password(), true)) return 1;
    // Writes to its own local file, b, which the upload after it reads back in the same way.
    s = Seconds([&] { return express.GetFile("big", (local / "b").string(), false, false); }, ok);
    Report("ExpressGetFile binary (one-shot)", double(mib), s, ok);
    s = Seconds([&] { return express.PutFile((local / "b").string(), "up-b", false); }, ok);
    Report("ExpressPutFile binary (one-shot)", double(mib), s, ok);
    express.Close();
  }
  std::filesystem::remove_all(local);
  return 0;
}
