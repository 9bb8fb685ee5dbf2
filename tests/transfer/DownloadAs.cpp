// One download in a process of its own, so that a test can run it as
// another user or kill it halfway.
//   download_as HOST PORT USER PASSWORD REMOTE LOCAL [named]
// "named": temporary files with names, as where the file system has no
// unnamed ones. Prints the result and the last reply; exits 0 when the
// result is 1, 1 when it is 0, 2 when the logon failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/FTPclient.h"
#include "platform/LocalFile.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE LOCAL [named]\n", argv[0]);
    return 3;
  }
  if (argc > 7 && std::string(argv[7]) == "named") platform::testing::AllowUnnamedFiles(false);
  FTPclient client;
  if (!client.LogOn(argv[1], std::atoi(argv[2]), argv[3], argv[4], "", "", "", "", 21, 0)) {
    std::printf("logon failed: %s\n", client.m_lastReply.c_str());
    return 2;
  }
  const int result = client.TransferFile(argv[5], argv[6], 1, 1);
  std::printf("%d %s\n", result, client.m_lastReply.c_str());
  std::fflush(stdout);
  client.LogOff();
  return result == 1 ? 0 : 1;
}
