#include "platform/net/LineChannel.h"

#include <cstring>

#include "platform/net/Socket.h"

namespace platform {

namespace {

[[noreturn]] void ThrowFor(const TcpSocket& socket, const char* what) {
  if (socket.Fault() == SocketFault::TimedOut) throw StreamTimeout(std::string(what) + " timed out");
  const std::string& text = socket.ErrorText();
  throw StreamError(text.empty() ? std::string(what) + " failed" : text);
}

}  // namespace

size_t SocketStream::Read(void* data, size_t size) {
  long n = m_socket.Receive(data, size);
  if (n < 0) ThrowFor(m_socket, "receive");
  return static_cast<size_t>(n);
}

void SocketStream::Write(const void* data, size_t size) {
  if (!m_socket.SendAll(data, size)) ThrowFor(m_socket, "send");
}

bool LineReader::Fill() {
  size_t n = m_stream.Read(m_buffer, kBufferSize);
  m_pos = 0;
  m_end = n;
  return n != 0;
}

bool LineReader::ReadString(std::string& line) {
  line.clear();
  bool any = false;
  auto keep = [&line](const char* from, size_t count) {
    size_t room = kMaxStoredLine - line.size();
    line.append(from, count < room ? count : room);
  };
  for (;;) {
    if (m_pos == m_end && !Fill()) return any;
    any = true;
    const char* start = m_buffer + m_pos;
    size_t avail = m_end - m_pos;
    const char* stop = nullptr;
    for (size_t i = 0; i < avail; ++i) {
      if (start[i] == '\n' || start[i] == '\r') {
        stop = start + i;
        break;
      }
    }
    if (!stop) {
      keep(start, avail);
      m_pos = m_end;
      continue;
    }
    keep(start, static_cast<size_t>(stop - start));
    m_pos += static_cast<size_t>(stop - start) + 1;
    if (*stop == '\n') return true;
    // A CR ends the line; the byte after it is taken at once and kept
    // unless it is the LF of a CR LF pair.
    if (m_pos == m_end && !Fill()) return true;
    char next = m_buffer[m_pos++];
    if (next != '\n') keep(&next, 1);
    return true;
  }
}

LineWriter::~LineWriter() {
  try {
    Flush();
  } catch (...) {
    // The connection is going away; nothing useful can be done.
  }
}

void LineWriter::WriteString(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    size_t n = kBufferSize - m_used;
    if (n > left) n = left;
    std::memcpy(m_buffer + m_used, p, n);
    m_used += n;
    p += n;
    left -= n;
    if (m_used == kBufferSize) Flush();
  }
}

void LineWriter::Flush() {
  if (m_used == 0) return;
  // Dropped before writing: after a failure the bytes must not go out
  // again in front of a later line.
  size_t n = m_used;
  m_used = 0;
  m_stream.Write(m_buffer, n);
}

}  // namespace platform
