// One transfer over a data connection of its own, the same for every
// operation that moves data: the object's GetFile, PutFile and
// ListDirectory and both one-shot directions.
//
// The steps: the representation (TYPE), PASV or PORT, the command and its
// preliminary reply (Begin); the data connection (Open); the copy, which
// watches the control connection all along (a reply there ends a wait for
// the data; a second preliminary reply and an early closing one do not end
// the copy); the closing reply (Finish); for a download, the local file put
// in place (commit). Any failure leaves its reason in the client's
// m_lastError; a cancel gives "cancelled".
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/files/LocalFile.h"
#include "platform/net/TransferWatch.h"

class FTPclient;

enum class TransferResult { Done, Cancelled, Failed };

struct TransferRequest {
  // Sent first and answered with 2xx ("TYPE I"); empty for none.
  std::string type;
  // "RETR name", "STOR name", "MLSD path"...
  std::string command;
  // What the progress handler hears as the file.
  std::string name;
  bool passive = true;
  // CR LF on the network, the local line end in the file (where the two
  // differ; Windows keeps CR LF and moves the bytes unchanged).
  bool text = false;
  // Above 0: "REST restartAt" goes right before the command.
  long long restartAt = 0;
  // Sees every byte that moves, in order (a running checksum, say); the
  // bytes then pass through the program rather than the kernel's copy.
  std::function<void(const char*, size_t)> observe;
  // A download's file is put in place when the transfer succeeded.
  bool commit = true;
  // A file download, after whose data the next file's passive request may
  // go out early (when the client offers one).
  bool earlyNext = false;
};

// watch: the progress handler and cancel flag the transfer answers to (may
// be null). localName: the local file as the caller named it, for reasons.
TransferResult Download(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                        platform::LocalFile& file, const std::string& localName);
TransferResult Upload(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                      platform::LocalFile& file, const std::string& localName);
// The data into memory (a listing), at most limit bytes.
TransferResult ReceiveText(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                           std::string& into, size_t limit);
// The data to take as it arrives (a listing read line by line). take may
// throw std::exception to fail the transfer; its words are the reason.
TransferResult ReceiveStream(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                             const std::function<void(const char*, size_t)>& take);
