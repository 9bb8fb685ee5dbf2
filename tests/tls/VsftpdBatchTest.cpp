// Batches against vsftpd, which answers LIST of a missing directory with an
// empty listing (226), as if the directory were there and empty.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "engine/Batch.h"
#include "engine/FTPclient.h"
#include "tests/support/RealServers.h"
#include "tests/support/TestCertificates.h"
#include "tests/tls/TlsTestUtil.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Certificates;
using testsupport::TrustStore;
using transfertest::ScratchDir;

TEST(VsftpdBatch, AMissingRemoteDirectoryIsAFailureNotAnEmptyOne) {
  if (auto why = testsupport::Vsftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const testsupport::ServerCertificate& cert = Certificates().server;
  TrustStore trust(Certificates().caFile);
  testsupport::Vsftpd server(cert.certificate, cert.key);
  fs::create_directories(server.root() / "pub");
  transfertest::WriteFile(server.root() / "pub" / "a.txt", "a");
  ScratchDir scratch;
  const fs::path dir(scratch / "work");
  fs::create_directories(dir / "site");
  transfertest::WriteFile(dir / "site" / "keep.txt", "mine");

  FTPclient client;
  client.SetTimeoutSeconds(20);
  ASSERT_TRUE(tlstest::LogOnSecure(client, server.host(), server.port(), "anonymous", "", 1))
      << client.LastError() << "\n" << server.log();
  std::atomic<bool> cancel{false};
  auto noMore = [](batch::Session&, std::string& why) {
    why = "one connection";
    return false;
  };
  batch::Settings settings;
  settings.passive = 1;
  settings.recursive = true;

  batch::Batch present(client, noMore, nullptr, cancel);
  EXPECT_TRUE(present.GetFiles("/pub/*", (dir / "got").string(), settings)) << present.LastError();
  EXPECT_EQ(transfertest::ReadFile(dir / "got" / "a.txt"), "a");

  // Many files over TLS data connections, each next passive request sent
  // at the end of the data before: all arrive whole.
  fs::create_directories(server.root() / "pub" / "many");
  for (int f = 0; f < 20; ++f) {
    const std::string bytes(static_cast<size_t>(f * 3001), static_cast<char>('a' + f));
    transfertest::WriteFile(server.root() / "pub" / "many" / ("f" + std::to_string(f)), bytes);
  }
  batch::Batch tree(client, noMore, nullptr, cancel);
  EXPECT_TRUE(tree.GetFiles("/pub/many/*", (dir / "many").string(), settings)) << tree.LastError();
  EXPECT_EQ(tree.Done(), 20);
  for (int f = 0; f < 20; ++f)
    EXPECT_EQ(transfertest::ReadFile(dir / "many" / ("f" + std::to_string(f))),
              std::string(static_cast<size_t>(f * 3001), static_cast<char>('a' + f)));

  batch::Batch get(client, noMore, nullptr, cancel);
  EXPECT_FALSE(get.GetFiles("/nodir/*", (dir / "got").string(), settings));
  EXPECT_NE(get.LastError().find("/nodir"), std::string::npos) << get.LastError();

  settings.deleteExtra = true;
  batch::Batch sync(client, noMore, nullptr, cancel);
  EXPECT_FALSE(sync.Synchronize((dir / "site").string(), "/nodir", batch::Direction::Download, settings));
  EXPECT_EQ(transfertest::ReadFile(dir / "site" / "keep.txt"), "mine");
  client.LogOff();
}

}  // namespace
