#include "engine/DataTransfer.h"

#include <exception>
#include <memory>

#include "engine/DataConnection.h"
#include "engine/FTPclient.h"
#include "engine/LineEnds.h"
#include "platform/net/DataSocket.h"
#include "platform/files/LocalFile.h"
#include "platform/text/Text.h"

namespace {

using platform::CopyOutcome;

// Where one transfer's bytes come from or go. Copy moves them until the
// data ends, the copy fails or a wait sees a reply (ServerSpoke), and may
// then be called again to go on where it stopped.
class LocalEnd {
 public:
  virtual ~LocalEnd() = default;
  virtual CopyOutcome Copy(platform::TcpSocket& data, platform::TransferMeter& meter,
                           const platform::CopyWatch& watch) = 0;
  // After a copy that reached the end of the data.
  virtual CopyOutcome Complete() { return CopyOutcome::Done; }
  // Why the local side failed (LocalFailed), and the failure's class.
  virtual std::string Reason() const = 0;
  virtual platform::FailureClass ReasonClass() const { return platform::FailureClass::LocalFile; }
  unsigned long long Moved() const { return m_moved; }

 protected:
  unsigned long long m_moved = 0;
  std::string m_error;
};

// Received bytes through the program: a conversion, an observer, memory.
class ReceiveThrough : public LocalEnd {
 public:
  ReceiveThrough(bool text, std::function<void(const char*, size_t)> observe)
      : m_text(text && !platform::LocalTextEndsInCrLf()), m_observe(std::move(observe)) {}

  CopyOutcome Copy(platform::TcpSocket& data, platform::TransferMeter& meter,
                   const platform::CopyWatch& watch) override {
    if (!m_buffer) m_buffer.reset(new char[platform::kCopyBuffer]);
    try {
      for (;;) {
        if (!meter.Moved(m_moved)) return CopyOutcome::Cancelled;
        CopyOutcome why = CopyOutcome::Done;
        const long n = platform::ReceiveSome(data, m_buffer.get(), platform::kCopyBuffer, watch, why);
        if (n < 0) return why;
        if (n == 0) return CopyOutcome::Done;
        if (m_observe) m_observe(m_buffer.get(), static_cast<size_t>(n));
        if (m_text) {
          m_convert.Convert(m_buffer.get(), static_cast<size_t>(n), m_converted);
          Write(m_converted.data(), m_converted.size());
        } else {
          Write(m_buffer.get(), static_cast<size_t>(n));
        }
        // Network bytes, the ones a size the server announced counts.
        m_moved += static_cast<unsigned long long>(n);
      }
    } catch (const std::exception& e) {
      m_error = e.what();
      return CopyOutcome::LocalFailed;
    }
  }

  CopyOutcome Complete() override {
    try {
      if (m_text) {
        m_convert.Finish(m_converted);
        Write(m_converted.data(), m_converted.size());
      }
      Done();
    } catch (const std::exception& e) {
      m_error = e.what();
      return CopyOutcome::LocalFailed;
    }
    return CopyOutcome::Done;
  }

 protected:
  // Both may throw; the words become the reason.
  virtual void Write(const char* bytes, size_t n) = 0;
  virtual void Done() {}

 private:
  bool m_text;
  std::function<void(const char*, size_t)> m_observe;
  std::unique_ptr<char[]> m_buffer;
  FromNetworkLineEnds m_convert;
  std::string m_converted;
};

class FileDownload final : public ReceiveThrough {
 public:
  FileDownload(platform::LocalFile& file, const std::string& name, const TransferRequest& request)
      : ReceiveThrough(request.text, request.observe), m_file(file), m_name(name),
        m_direct(!(request.text && !platform::LocalTextEndsInCrLf()) && !request.observe) {}

  CopyOutcome Copy(platform::TcpSocket& data, platform::TransferMeter& meter,
                   const platform::CopyWatch& watch) override {
    if (!m_direct) return ReceiveThrough::Copy(data, meter, watch);
    return platform::ReceiveIntoFile(data, m_file, m_moved, &meter, watch, m_error);
  }
  CopyOutcome Complete() override {
    if (!m_direct) return ReceiveThrough::Complete();
    try {
      Done();
    } catch (const platform::FileError& e) {
      m_error = e.what();
      return CopyOutcome::LocalFailed;
    }
    return CopyOutcome::Done;
  }
  std::string Reason() const override { return "local file " + platform::LocalPathText(m_name) + ": " + m_error; }

 private:
  void Write(const char* bytes, size_t n) override { m_file.WriteAll(bytes, n); }
  // A full disk or an I/O error shows here, before a file that exists is
  // replaced.
  void Done() override { m_file.SyncBeforeCommit(); }

  platform::LocalFile& m_file;
  std::string m_name;
  bool m_direct;
};

class MemoryDownload final : public ReceiveThrough {
 public:
  MemoryDownload(std::string& into, size_t limit) : ReceiveThrough(false, nullptr), m_into(into), m_limit(limit) {}
  std::string Reason() const override { return "the listing is " + m_error; }
  platform::FailureClass ReasonClass() const override { return platform::FailureClass::Other; }

 private:
  void Write(const char* bytes, size_t n) override {
    if (m_into.size() + n > m_limit) throw std::length_error("longer than " + std::to_string(m_limit >> 20) + " MiB");
    m_into.append(bytes, n);
  }

  std::string& m_into;
  size_t m_limit;
};

class StreamDownload final : public ReceiveThrough {
 public:
  explicit StreamDownload(const std::function<void(const char*, size_t)>& take)
      : ReceiveThrough(false, nullptr), m_take(take) {}
  std::string Reason() const override { return m_error; }
  platform::FailureClass ReasonClass() const override { return platform::FailureClass::Other; }

 private:
  void Write(const char* bytes, size_t n) override { m_take(bytes, n); }

  const std::function<void(const char*, size_t)>& m_take;
};

class FileUpload final : public LocalEnd {
 public:
  FileUpload(platform::LocalFile& file, const std::string& name, const TransferRequest& request)
      : m_file(file), m_name(name), m_text(request.text && !platform::LocalTextEndsInCrLf()),
        m_observe(request.observe) {}

  CopyOutcome Copy(platform::TcpSocket& data, platform::TransferMeter& meter,
                   const platform::CopyWatch& watch) override {
    if (!m_text && !m_observe) return platform::SendFileContents(data, m_file, m_moved, &meter, watch, m_error);
    if (!m_buffer) m_buffer.reset(new char[platform::kSendPiece]);
    try {
      for (;;) {
        if (!meter.Moved(m_moved)) return CopyOutcome::Cancelled;
        const size_t n = m_file.Read(m_buffer.get(), platform::kSendPiece);
        if (n == 0) return CopyOutcome::Done;
        if (m_observe) m_observe(m_buffer.get(), n);
        unsigned long long sent = 0;
        const CopyOutcome outcome =
            m_text ? (m_convert.Convert(m_buffer.get(), n, m_converted),
                      platform::SendEvery(data, m_converted.data(), m_converted.size(), watch, sent))
                   : platform::SendEvery(data, m_buffer.get(), n, watch, sent);
        if (outcome != CopyOutcome::Done) return outcome;
        // Local bytes, so that the count ends at the file's size.
        m_moved += n;
      }
    } catch (const std::exception& e) {
      m_error = e.what();
      return CopyOutcome::LocalFailed;
    }
  }
  std::string Reason() const override { return "local file " + platform::LocalPathText(m_name) + ": " + m_error; }

 private:
  platform::LocalFile& m_file;
  std::string m_name;
  bool m_text;
  std::function<void(const char*, size_t)> m_observe;
  std::unique_ptr<char[]> m_buffer;
  ToNetworkLineEnds m_convert;
  std::string m_converted;
};

// The copy, with what a reply in the middle of it means: for an upload the
// server gives up (Finish reads why); for a download a second preliminary
// reply changes nothing, an early closing one lets the data be read to its
// end unwatched, and any other ends the transfer with that reply.
CopyOutcome CopyWatched(FTPclient& client, DataConnection& data, LocalEnd& local, platform::TransferMeter& meter,
                        bool upload) {
  platform::CopyWatch watch = data.Watch();
  for (;;) {
    CopyOutcome outcome = local.Copy(data.Socket(), meter, watch);
    // A server that refused the file may close the data connection at once:
    // its reply, not the broken send, is the reason.
    if (upload && outcome == CopyOutcome::DataFailed && data.ReplyWaiting()) outcome = CopyOutcome::ServerSpoke;
    if (outcome != CopyOutcome::ServerSpoke || upload) return outcome;
    const bool read = client.ReadReply();
    if (read && client.ReplyDigit() == 1) continue;
    // No other reply will come: not after this one, nor on a control
    // connection that broke.
    data.ClosingReplyRead();
    if (!read) return CopyOutcome::ServerSpoke;
    if (client.ReplyDigit() != 2) {
      client.FailWithReply();
      return CopyOutcome::ServerSpoke;
    }
    watch = platform::CopyWatch{nullptr, nullptr, watch.waits};
  }
}

TransferResult Run(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request, LocalEnd& local,
                   bool upload, long long uploadSize, const char* what) {
  if (!request.type.empty() && !client.Exchange(request.type)) return TransferResult::Failed;
  if (watch && watch->CancelRequested()) {
    client.Cancelled();
    return TransferResult::Cancelled;
  }
  DataConnection data(client, request.passive);
  if (request.earlyNext && !upload) data.MayAskEarly();
  if (!data.Begin(request.command, request.restartAt)) return TransferResult::Failed;
  if (upload) client.TraceUpload({true, false, 0});

  // From here on the server owes a closing reply whatever goes wrong on our
  // side; Finish reads it, so the next command finds the connection in step.
  platform::TransferMeter meter(watch, request.name, upload ? uploadSize : data.AnnouncedSize());
  bool copied = !meter.Cancelled() && data.Open();
  if (copied) {
    platform::WatchedData watched(watch, data.Socket());
    meter.Start();
    CopyOutcome outcome = CopyWatched(client, data, local, meter, upload);
    if (outcome == CopyOutcome::Done) outcome = local.Complete();
    meter.Moved(local.Moved());
    meter.End();
    if (!meter.Cancelled()) {
      if (outcome == CopyOutcome::LocalFailed)
        client.Fail(local.ReasonClass(), local.Reason());
      else
        data.CopyFailed(outcome);
    }
    copied = outcome == CopyOutcome::Done;
  }
  if (!copied && !data.Socket().TlsFailure().empty())
    client.SetFailure(platform::FailureClass::ConnectionLost, "data connection: " + data.Socket().TlsFailure());
  // A cancel that came after the last byte still wins: the caller was told
  // the transfer would not complete.
  const bool cancelled = meter.Cancelled();
  const bool closed = data.Finish(copied && !cancelled);
  if (cancelled) {
    client.Cancelled();
    return TransferResult::Cancelled;
  }
  if (!closed) {
    client.Fail(platform::FailureClass::ConnectionLost, std::string("the ") + what + " did not complete");
    return TransferResult::Failed;
  }
  return TransferResult::Done;
}

}  // namespace

TransferResult Download(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                        platform::LocalFile& file, const std::string& localName) {
  FileDownload local(file, localName, request);
  const TransferResult result = Run(client, watch, request, local, false, -1, "download");
  if (result != TransferResult::Done || !request.commit) return result;
  if (file.CommitDownload()) return TransferResult::Done;
  client.Fail(platform::FailureClass::LocalFile,
              LocalFileFailure("the downloaded data could not be put into local file ", localName, ""));
  return TransferResult::Failed;
}

TransferResult Upload(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                      platform::LocalFile& file, const std::string& localName) {
  FileUpload local(file, localName, request);
  client.TraceUpload({});
  const TransferResult result = Run(client, watch, request, local, true, file.Size(), "upload");
  client.TraceUpload({client.LastUpload().begun, result == TransferResult::Done, static_cast<long long>(local.Moved())});
  return result;
}

TransferResult ReceiveText(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                           std::string& into, size_t limit) {
  MemoryDownload local(into, limit);
  return Run(client, watch, request, local, false, -1, "listing");
}

TransferResult ReceiveStream(FTPclient& client, platform::TransferWatch* watch, const TransferRequest& request,
                             const std::function<void(const char*, size_t)>& take) {
  StreamDownload local(take);
  return Run(client, watch, request, local, false, -1, "listing");
}
