/*
 * Keeps byte records in order in a memory tail, which moves to a scratch file once it reaches the
 * memory limit. One offset runs across both: below m_fileEnd a byte lies in the file, from there
 * on in m_tail. Push appends, Pop takes from the front, ReadAt looks up an offset Push returned,
 * and Reader walks the records without removing them; these reads share ReadRecord and ReadBytes.
 * RecordWriter and RecordReader pack fields into a record with the same count encoding, and fields
 * must be read in the order they were written.
 */
#include "engine/Spool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace {

// Each record: its length in 7-bit groups, low first, then its bytes.
void PutCount(std::string& out, unsigned long long n) {
  // The high bit says that another group follows: 300 becomes the bytes AC 02, and anything below
  // 128 takes one byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Read ahead for records taken in order; a record looked up where it lies
// is read with a little around it only (a hundred thousand lookups in
// no order would otherwise copy 64 KiB each).
constexpr size_t kReadWindow = 64 * 1024;
constexpr size_t kSpotWindow = 1024;

std::atomic<size_t> g_defaultMemory{0};

}  // namespace

void spool_testing::SetDefaultMemory(size_t bytes) { g_defaultMemory.store(bytes); }

size_t Spool::DefaultMemory() {
  // Zero means that no override is set, so the built-in default applies.
  const size_t set = g_defaultMemory.load();
  return set != 0 ? set : kDefaultMemory;
}

Spool::Spool(size_t memoryBytes) : m_memory(memoryBytes != 0 ? memoryBytes : DefaultMemory()) {}
Spool::~Spool() = default;
Spool::Spool(Spool&& other) noexcept : Spool(other.m_memory) { *this = std::move(other); }

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this == &other) return *this;
  // The other is left empty, as a new one.
  m_memory = other.m_memory;
  m_file = std::move(other.m_file);
  m_fileFailed = std::exchange(other.m_fileFailed, false);
  m_fileEnd = std::exchange(other.m_fileEnd, 0);
  m_tail = std::move(other.m_tail);
  other.m_tail.clear();
  m_head = std::exchange(other.m_head, 0);
  m_count = std::exchange(other.m_count, 0);
  m_broken = std::exchange(other.m_broken, false);
  m_cache = std::exchange(other.m_cache, Window());
  m_spot = std::exchange(other.m_spot, Window());
  return *this;
}

// The offset returned stays right after a flush, since the tail's bytes land in the file exactly
// at m_fileEnd. With 1000 bytes in the file and 24 in the tail, the record is at 1024 either way.
long long Spool::Push(const std::string& record) {
  const long long at = m_fileEnd + static_cast<long long>(m_tail.size());
  PutCount(m_tail, record.size());
  m_tail += record;
  ++m_count;
  if (m_tail.size() >= m_memory) Flush();
  return at;
}

bool Spool::ReadAt(long long offset, std::string& record) const {
  long long next = 0;
  // Records before m_head have been popped and are refused. The lookup uses its own window, so it
  // does not throw away the read-ahead of Pop and Reader.
  return offset >= m_head && ReadRecord(offset, record, next, m_spot, kSpotWindow);
}

void Spool::Flush() {
  if (m_fileFailed) return;
  if (!m_file) {
    m_file = std::make_unique<platform::ScratchFile>();
    if (!m_file->Open()) {
      // No scratch file: everything stays in memory, as it would without one.
      m_fileFailed = true;
      m_file.reset();
      return;
    }
  }
  // After a failed write the tail is kept and m_fileEnd stays put, so reads still find those
  // records in memory. No further flush is tried, and the tail grows from then on.
  if (!m_file->WriteAt(m_fileEnd, m_tail.data(), m_tail.size())) {
    m_fileFailed = true;
    return;
  }
  m_fileEnd += static_cast<long long>(m_tail.size());
  m_tail.clear();
  // Keeps its capacity: the next records need it.
}

// Copies size bytes from offset at, refilling the window as often as needed, so a record may be
// larger than the window. Although const, it changes the window, so two threads must not read one
// spool at once.
bool Spool::ReadBytes(long long at, char* into, size_t size, Window& window, size_t most) const {
  while (size > 0) {
    if (at >= m_fileEnd) {
      // The tail is the last part of the spool, so the rest of the request must lie in it entirely
      // or the read fails.
      const size_t from = static_cast<size_t>(at - m_fileEnd);
      if (from + size > m_tail.size()) return false;
      std::memcpy(into, m_tail.data() + from, size);
      return true;
    }
    if (at < window.at || at >= window.at + static_cast<long long>(window.bytes.size())) {
      // No more than the spool may keep in memory.
      most = std::min(most, m_memory);
      const long long left = m_fileEnd - at;
      const size_t want = left < static_cast<long long>(most) ? static_cast<size_t>(left) : most;
      window.bytes.resize(want);
      const long long got = m_file ? m_file->ReadAt(at, &window.bytes[0], want) : -1;
      if (got <= 0) {
        window.bytes.clear();
        return false;
      }
      // A short read is accepted: the window shrinks to what came and the loop fetches the rest.
      window.bytes.resize(static_cast<size_t>(got));
      window.at = at;
    }
    const size_t offset = static_cast<size_t>(at - window.at);
    const size_t n = std::min(size, window.bytes.size() - offset);
    std::memcpy(into, window.bytes.data() + offset, n);
    into += n;
    size -= n;
    at += static_cast<long long>(n);
  }
  return true;
}

bool Spool::ReadRecord(long long at, std::string& record, long long& next, Window& window, size_t most) const {
  size_t length = 0;
  for (int shift = 0;; shift += 7) {
    char c;
    // At most nine groups, 63 bits, are taken for a length; a longer run counts as damaged instead
    // of shifting out of range.
    if (shift > 56 || !ReadBytes(at++, &c, 1, window, most)) return false;
    length |= static_cast<size_t>(static_cast<unsigned char>(c) & 0x7F) << shift;
    if ((static_cast<unsigned char>(c) & 0x80) == 0) break;
  }
  record.resize(length);
  if (length > 0 && !ReadBytes(at, &record[0], length, window, most)) return false;
  next = at + static_cast<long long>(length);
  return true;
}

bool Spool::Pop(std::string& record) {
  if (m_count == 0 || m_broken) return false;
  long long next = 0;
  if (!ReadRecord(m_head, record, next, m_cache, kReadWindow)) {
    // The next record's start is known only from reading this one, so a failed read ends popping
    // for good.
    m_broken = true;
    return false;
  }
  m_head = next;
  if (--m_count == 0) {
    // All taken: the file's space is used again from its start.
    m_head = 0;
    m_fileEnd = 0;
    m_tail.clear();
    // New records will overwrite the file from offset 0, and a window kept from before would serve
    // the old bytes.
    m_cache = Window();
    m_spot = Window();
  }
  return true;
}

bool Spool::Reader::Next(std::string& record) {
  // Worked out on each call, so records pushed during the walk are seen too. False means either
  // the end or a record that could not be read.
  const long long end = m_spool.m_fileEnd + static_cast<long long>(m_spool.m_tail.size());
  if (m_at >= end) return false;
  long long next = 0;
  if (!m_spool.ReadRecord(m_at, record, next, m_spool.m_cache, kReadWindow)) return false;
  m_at = next;
  return true;
}

RecordWriter& RecordWriter::Number(long long value) {
  // Zigzag, so that -1 takes one byte.
  const unsigned long long bits = (static_cast<unsigned long long>(value) << 1) ^ (value < 0 ? ~0ULL : 0ULL);
  PutCount(m_record, bits);
  return *this;
}

RecordWriter& RecordWriter::Text(const std::string& text) {
  PutCount(m_record, text.size());
  m_record += text;
  return *this;
}

bool RecordReader::Count(unsigned long long& n) {
  n = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 63 || m_at >= m_record.size()) {
      // A position of npos makes the failure stick: every later read on this record fails as well.
      m_at = std::string::npos;
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(m_record[m_at++]);
    n |= static_cast<unsigned long long>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return true;
  }
}

bool RecordReader::Number(long long& value) {
  unsigned long long bits = 0;
  if (!Count(bits)) return false;
  // Undoes the zigzag: the low bit is the sign, so 1 gives 0 ^ -1 = -1 and 2 gives 1 ^ 0 = 1.
  value = static_cast<long long>(bits >> 1) ^ -static_cast<long long>(bits & 1);
  return true;
}

bool RecordReader::Text(std::string& text) {
  unsigned long long n = 0;
  if (!Count(n)) return false;
  // Compared with the bytes left, because adding a huge n to m_at could wrap round and pass.
  if (n > m_record.size() - m_at) {
    m_at = std::string::npos;
    return false;
  }
  text.assign(m_record, m_at, static_cast<size_t>(n));
  m_at += static_cast<size_t>(n);
  return true;
}
