// One download in a process of its own, so that a test can run it as
// another user or kill it halfway.
//   download_as HOST PORT USER PASSWORD REMOTE LOCAL [named] [oneshot]
// named: temporary files with names, as where the file system has no
// unnamed ones. oneshot: through the one-shot client instead of
// TransferFile. Prints the result, and (TransferFile only) the last reply and
// the reason of a failure on a line of its own;
// exits 0 when the result is 1, 1 when it is 0, 2 when the logon failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/OneShot.h"
#include "engine/FTPclient.h"
#include "platform/files/LocalFile.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE LOCAL [named] [oneshot]\n", argv[0]);
    return 3;
  }
  bool oneShot = false;
  for (int i = 7; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "named") platform::testing::AllowUnnamedFiles(false);
    if (option == "oneshot") oneShot = true;
  }
  if (oneShot) {
    OneShotClient client;
    if (!client.OpenSession() || !client.Connect(argv[1], static_cast<unsigned>(std::atoi(argv[2])), argv[3],
                                                      argv[4], true)) {
      std::printf("logon failed\n");
      return 2;
    }
    const bool moved = client.GetFile(argv[5], argv[6], false, false);
    std::printf("%d\n", moved ? 1 : 0);
    std::fflush(stdout);
    client.Close();
    return moved ? 0 : 1;
  }
  FTPclient client;
  if (!client.LogOn(argv[1], std::atoi(argv[2]), argv[3], argv[4], "", "", "", "", 21, 0)) {
    std::printf("logon failed: %s\n", client.LastReply().c_str());
    return 2;
  }
  const int result = client.TransferFile(argv[5], argv[6], 1, 1);
  std::printf("%d %s\n%s\n", result, client.LastReply().c_str(), client.LastError().c_str());
  std::fflush(stdout);
  client.LogOff();
  return result == 1 ? 0 : 1;
}
