// Line-end conversion for the ASCII representation, chunk by chunk: a CR
// LF split across two chunks is handled as if it had come in one.
#pragma once

#include <cstddef>
#include <string>

// Local LF to the network's CR LF. A CR LF already present stays as it is.
class ToNetworkLineEnds {
 public:
  void Convert(const char* data, size_t size, std::string& out) {
    out.clear();
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (c == '\n' && !m_afterCR) out.push_back('\r');
      out.push_back(c);
      m_afterCR = c == '\r';
    }
  }

 private:
  bool m_afterCR = false;
};

// The network's CR LF to the local LF. A CR not followed by LF is kept; a
// CR at the end of a chunk waits for the next byte.
class FromNetworkLineEnds {
 public:
  void Convert(const char* data, size_t size, std::string& out) {
    out.clear();
    out.reserve(size + 1);
    for (size_t i = 0; i < size; ++i) {
      char c = data[i];
      if (m_heldCR && c != '\n') out.push_back('\r');
      m_heldCR = c == '\r';
      if (!m_heldCR) out.push_back(c);
    }
  }
  // What is still held at the end of the data.
  void Finish(std::string& out) {
    out.clear();
    if (m_heldCR) out.push_back('\r');
    m_heldCR = false;
  }

 private:
  bool m_heldCR = false;
};
