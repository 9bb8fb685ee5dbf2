// Batches against vsftpd, which answers LIST of a missing directory with an
// empty listing (226), as if the directory were there and empty, and MKD of
// one that exists with a plain "550 Create directory operation failed".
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

TEST(VsftpdBatch, AMissingRemoteDirectoryFailsADownloadAndIsMadeForAnUpload) {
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

  // Uploads into directories not there yet, which LIST shows as empty:
  // made, parents first. Where MKD is refused (the root belongs to root),
  // the batch fails with vsftpd's reply before anything is sent.
  fs::create_directories(dir / "up" / "d");
  transfertest::WriteFile(dir / "up" / "x.txt", "x");
  transfertest::WriteFile(dir / "up" / "d" / "y.txt", "y");
  batch::Batch upSync(client, noMore, nullptr, cancel);
  EXPECT_TRUE(upSync.Synchronize((dir / "up").string(), "/up/newsite/deep", batch::Direction::Upload, settings))
      << upSync.LastError();
  EXPECT_EQ(transfertest::ReadFile(server.root() / "up" / "newsite" / "deep" / "d" / "y.txt"), "y");
  batch::Batch upPut(client, noMore, nullptr, cancel);
  EXPECT_TRUE(upPut.PutFiles((dir / "up" / "*.txt").string(), "/up/put/deep", settings)) << upPut.LastError();
  EXPECT_EQ(transfertest::ReadFile(server.root() / "up" / "put" / "deep" / "x.txt"), "x") << upPut.LastError();
  for (bool synchronize : {false, true}) {
    batch::Batch refused(client, noMore, nullptr, cancel);
    EXPECT_FALSE(synchronize ? refused.Synchronize((dir / "up").string(), "/nope/site", batch::Direction::Upload, settings)
                             : refused.PutFiles((dir / "up" / "*").string(), "/nope/site", settings));
    EXPECT_NE(refused.LastError().find("/nope/site cannot be made: the server answered MKD: 550"), std::string::npos)
        << refused.LastError();
    EXPECT_EQ(refused.Results().size(), 0u);
  }

  settings.deleteExtra = true;
  batch::Batch sync(client, noMore, nullptr, cancel);
  EXPECT_FALSE(sync.Synchronize((dir / "site").string(), "/nodir", batch::Direction::Download, settings));
  EXPECT_EQ(transfertest::ReadFile(dir / "site" / "keep.txt"), "mine");
  client.LogOff();
}

}  // namespace
