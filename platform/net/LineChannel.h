// A byte stream over a socket and the buffered line reader and writer that
// carry the FTP control connection.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

class TcpSocket;

// Raised by the stream layer on a socket error; callers turn it into a
// false result.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A StreamError raised because a wait ran out of the socket's limit.
class StreamTimeout : public StreamError {
 public:
  using StreamError::StreamError;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // One receive: at least one byte, or 0 at the end of the stream. Never
  // waits for size bytes. Throws StreamError on error.
  virtual size_t Read(void* data, size_t size) = 0;
  // Writes every byte before returning. Throws StreamError on error.
  virtual void Write(const void* data, size_t size) = 0;
};

// Refers to the socket without owning it.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(TcpSocket& socket) : m_socket(socket) {}
  size_t Read(void* data, size_t size) override;
  void Write(const void* data, size_t size) override;

 private:
  TcpSocket& m_socket;
};

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  // A peer may not make us hold more than this of one line; the rest of an
  // over-long line is read and dropped up to its terminator.
  static constexpr size_t kMaxStoredLine = 64 * 1024;

  explicit LineReader(ByteStream& stream) : m_stream(stream) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads one line into line (emptied first), without its terminator. LF or
  // CR LF ends a line; a CR followed by another byte keeps that byte as the
  // line's last character. A line cut by the end of the stream is returned;
  // the next call then reports the end. False at the end of the stream
  // before any byte. Throws StreamError.
  bool ReadString(std::string& line);

  // Bytes received but not yet handed out.
  size_t Buffered() const { return m_end - m_pos; }

 private:
  bool Fill();  // one receive; false at the end of the stream

  ByteStream& m_stream;
  char m_buffer[kBufferSize];
  size_t m_pos = 0;
  size_t m_end = 0;
};

class LineWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit LineWriter(ByteStream& stream) : m_stream(stream) {}
  // Writes out what is still buffered; a failure there is ignored.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Appends the bytes, writing out full buffers as needed. Throws StreamError.
  void WriteString(const std::string& text);
  // Writes out whatever is buffered. Throws StreamError.
  void Flush();

 private:
  ByteStream& m_stream;
  char m_buffer[kBufferSize];
  size_t m_used = 0;
};

}  // namespace platform
