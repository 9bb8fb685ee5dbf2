// Many objects at once against the C server: each thread has an object of
// its own (objects share nothing) and moves random files up and back down,
// a few in passive mode, the rest
// in active mode. Every byte must come back, and nothing may
// stay open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/FaultFixture.h"
#include "tests/support/RealServers.h"

namespace {

using namespace objtest;
using faulttest::CountFds;
using testsupport::Proftpd;
using transfertest::Digest;
using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

constexpr int kThreads = 64;
constexpr int kRounds = 50;
constexpr size_t kMaxSize = 48 * 1024;
// A server has 15 passive ports and fails a PASV outright when the port it
// picks is still held by another session's data connection, so each client
// in passive mode has a server of its own; the rest share one, in active
// mode.
constexpr int kPassiveClients = 4;

std::string RandomContent(std::mt19937_64& rng) {
  // The chunk edges now and then, else anything up to kMaxSize.
  static constexpr size_t kEdges[] = {0, 1, 4095, 4096, 4097};
  const size_t size = rng() % 8 == 0 ? kEdges[rng() % 5] : rng() % (kMaxSize + 1);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t r = rng();
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(r >> (8 * k));
  }
  return bytes;
}

TEST(Load, ManyObjectsMoveRandomFilesConcurrently) {
  if (auto why = Proftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Proftpd shared;
  std::vector<std::unique_ptr<Proftpd>> own;
  for (int i = 0; i < kPassiveClients; ++i) own.push_back(std::make_unique<Proftpd>());
  ScratchDir dir;
  const int fds = CountFds();

  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::atomic<int> roundTrips{0};
  std::latch start(kThreads);

  auto client = [&](int id) {
    const int passive = id < kPassiveClients ? 1 : 0;
    Proftpd& server = passive ? *own[static_cast<size_t>(id)] : shared;
    auto fail = [&](const std::string& what) {
      std::lock_guard lock(failuresMutex);
      failures.push_back("client " + std::to_string(id) + ": " + what + (passive ? "\n" + server.log() : ""));
    };
    std::mt19937_64 rng(static_cast<uint64_t>(id) * 7919 + 1);
    ObjectPtr object = NewObject();
    // One logged-on session per thread: the server stalls new connections
    // for a while whenever a session ends.
    ConnectArgs connect(server.port());
    connect.username = VText(connect.text(server.user()));
    connect.password = VText(connect.text(server.password()));
    start.arrive_and_wait();
    if (connect(*object) != 1) return fail("Connect: " + ReturnMessage(*object));
    TextPool text;
    for (int round = 0; round < kRounds; ++round) {
      const std::string content = RandomContent(rng);
      const std::string remote = "c" + std::to_string(id) + "-" + std::to_string(round % 4) + ".bin";
      const std::string up = dir / ("up-" + std::to_string(id));
      const std::string down = dir / ("down-" + std::to_string(id));
      WriteFile(up, content);
      LONG put = -7, get = -7;
      object->PutFile(text(up), text(remote), VI4(passive), VText(text("binary")), &put);
      if (put != 1) return fail("PutFile " + remote + ": " + ReturnMessage(*object));
      object->GetFile(text(remote), VText(text(down)), VI4(passive), VText(text("binary")), &get);
      if (get != 1) return fail("GetFile " + remote + ": " + ReturnMessage(*object));
      if (Digest(ReadFile(down)) != Digest(content)) return fail("download differs: " + remote);
      if (Digest(ReadFile(server.root() / remote)) != Digest(content)) return fail("upload differs: " + remote);
      ++roundTrips;
    }
    Close(*object);
  };

  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(client, id);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(roundTrips.load(), kThreads * kRounds) << shared.log();
  EXPECT_EQ(CountFds(), fds) << "descriptors left open";
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("%d round trips in %.2f s\n", roundTrips.load(), seconds);
}

}  // namespace
