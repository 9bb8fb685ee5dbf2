// The parts of TLS that are the same on every system: fingerprint text.
#include "platform/tls/Tls.h"

#include "platform/base/Ascii.h"

namespace platform {

namespace {

// Brings certificate fingerprints to one canonical text, decides whether a server's certificate is
// accepted, and words the reasons for refusal. ParseFingerprint decodes to 32 bytes and hands them
// to FormatFingerprint, so differently typed pins become equal strings; JudgeCertificate relies on
// that, since it compares text exactly. GatheredSends stands apart: Take fills its buffer, and
// Sent advances through it until it is empty again.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool ParseFingerprint(const std::string& text, std::string& canonical) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  const size_t length = end - begin;
  // Either 64 digits, or 32 pairs with one colon or one blank between each
  // two (the same all along).
  const bool joined = length == 32 * 3 - 1;
  // The joined form has 64 digits and 31 separators, 95 characters in all.
  if (!joined && length != 64) return false;
  const char separator = joined ? text[begin + 2] : '\0';
  if (joined && separator != ':' && separator != ' ') return false;
  unsigned char digest[32];
  size_t at = begin;
  for (size_t i = 0; i < 32; ++i) {
    // The separator is stepped over before every pair but the first, so joined pair i starts at
    // begin + 3 * i and the last digit read is at begin + 94.
    if (joined && i > 0 && text[at++] != separator) return false;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
    at += 2;
  }
  canonical = FormatFingerprint(digest);
  return true;
}

std::string FormatFingerprint(const unsigned char (&digest)[32]) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32 * 3 - 1);
  for (size_t i = 0; i < 32; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string PinMismatch(const std::string& presented, const std::string& pinned) {
  return "the server's certificate is not the pinned one (TrustedCertificate): it has SHA-256 fingerprint " +
         presented + ", the pin is " + pinned;
}

bool JudgeCertificate(const TlsOptions& options, const std::string& fingerprint,
                      const std::function<std::string()>& chainRefusal, std::string& error) {
  if (!options.pinned.empty()) {
    if (fingerprint == options.pinned) return true;
    error = PinMismatch(fingerprint, options.pinned);
    return false;
  }
  const std::string why = chainRefusal();
  if (why.empty()) return true;
  error = "the server's certificate is not trusted (" + why + "); SHA-256 fingerprint " + fingerprint;
  return false;
}

std::string ClearTextSeen(const std::string& firstBytes) {
  // Empty input also gives an empty result, as nothing speaks for clear text yet.
  if (firstBytes.empty() || (firstBytes[0] >= 20 && firstBytes[0] <= 24)) return std::string();
  std::string text;
  for (char c : firstBytes) {
    if (c == '\r' || c == '\n') break;
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

std::string ClearTextAnswer(const std::string& clear, const TlsOptions& options) {
  std::string reason = "TLS handshake failed: the server answered in clear text (\"" + clear + "\"), not with TLS";
  if (!options.clearTextAdvice.empty()) reason += "; " + options.clearTextAdvice;
  return reason;
}

size_t GatheredSends::Take(const void* data, size_t size, size_t record) {
  // Bytes already handed on still count, so room returns only when Sent clears the buffer. With
  // record 100 and 90 bytes held, a send of 30 gets 10 taken; the caller must offer the other 20
  // again.
  const size_t room = m_bytes.size() < record ? record - m_bytes.size() : 0;
  const size_t n = size < room ? size : room;
  if (m_bytes.capacity() < record) m_bytes.reserve(record);
  m_bytes.insert(m_bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
  return n;
}

void GatheredSends::Sent(size_t n) {
  // Clamped so that m_sent cannot pass the end, where UnsentSize would wrap round.
  m_sent += n < UnsentSize() ? n : UnsentSize();
  if (m_sent == m_bytes.size()) {
    m_bytes.clear();
    m_sent = 0;
  }
}

}  // namespace platform
