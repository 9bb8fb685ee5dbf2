// Records (byte strings) kept in the order they were added and read back
// in that order, in memory while they are few and in a scratch file of
// their own beyond that, so that a batch of a hundred thousand files holds
// no more in memory than a batch of a hundred. Read either as a queue (Pop
// takes the oldest) or whole from the start (Reader), not both at once.
// Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/files/ScratchFile.h"

class Spool {
 public:
  // memoryBytes: how much is kept in memory before the file takes over
  // (0: DefaultMemory()), and at most read back from it at once.
  explicit Spool(size_t memoryBytes = 0);
  ~Spool();
  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;

  // Where the record lies, for ReadAt (valid until the spool is emptied by
  // Pop).
  long long Push(const std::string& record);
  // The record Push put at offset.
  bool ReadAt(long long offset, std::string& record) const;
  // The oldest record not yet taken; false when none is left.
  bool Pop(std::string& record);
  bool Empty() const { return m_count == 0; }
  // Records pushed and not yet popped.
  size_t Size() const { return m_count; }
  // Whether the records went beyond memory, into the scratch file.
  bool Spilled() const { return m_fileEnd > 0; }
  // Whether Pop found a record it could not read back (the scratch file
  // failed): what was left is lost, and the owner must say so.
  bool Broken() const { return m_broken; }

  // Every record from the first, without taking them.
  class Reader {
   public:
    explicit Reader(const Spool& spool) : m_spool(spool), m_at(spool.m_head) {}
    bool Next(std::string& record);
    // Where the record Next gives next lies, for ReadAt.
    long long At() const { return m_at; }

   private:
    const Spool& m_spool;
    long long m_at;
  };

  static constexpr size_t kDefaultMemory = 64 * 1024;
  static size_t DefaultMemory();

 private:
  // Bytes of the file kept for reading, from at.
  struct Window {
    std::string bytes;
    long long at = 0;
  };
  // The record at logical offset at into record; the offset after it.
  // Offsets count the file's bytes, then those of the tail in memory. The
  // file is read through window, most bytes at a time.
  bool ReadRecord(long long at, std::string& record, long long& next, Window& window, size_t most) const;
  bool ReadBytes(long long at, char* into, size_t size, Window& window, size_t most) const;
  void Flush();

  size_t m_memory;
  // Written out, from 0 to m_fileEnd; the newer bytes in m_tail.
  std::unique_ptr<platform::ScratchFile> m_file;
  bool m_fileFailed = false;
  long long m_fileEnd = 0;
  std::string m_tail;
  // The oldest record not yet popped.
  long long m_head = 0;
  size_t m_count = 0;
  bool m_broken = false;
  // For records read in order (Pop, Reader), and for ReadAt.
  mutable Window m_cache;
  mutable Window m_spot;
};

namespace spool_testing {
// Makes every spool made afterwards without a size of its own keep at most
// bytes in memory (0: the default again), so that tests of few files go
// through the scratch file too.
void SetDefaultMemory(size_t bytes);
}  // namespace spool_testing

// The fields of a record, written one after the other and read back in
// the same order.
class RecordWriter {
 public:
  RecordWriter& Number(long long value);
  RecordWriter& Text(const std::string& text);
  const std::string& Record() const { return m_record; }

 private:
  std::string m_record;
};

class RecordReader {
 public:
  explicit RecordReader(const std::string& record) : m_record(record) {}
  // False once a field is missing or malformed (and ever after).
  bool Number(long long& value);
  bool Text(std::string& text);

 private:
  bool Count(unsigned long long& n);

  const std::string& m_record;
  size_t m_at = 0;
};
