// Checksums as FTP servers compute them (HASH, XCRC, XMD5, XSHA1,
// XSHA256): CRC-32 (the one of zip and Ethernet), MD5, SHA-1 and SHA-256,
// fed piece by piece, each giving its value as lower-case hexadecimal.
// Plain code, no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Digest {
 public:
  enum class Kind { Crc32, Md5, Sha1, Sha256 };
  virtual ~Digest() = default;
  virtual void Update(const void* data, size_t size) = 0;
  // The value; the digest is spent afterwards.
  virtual std::string HexValue() = 0;

  static std::unique_ptr<Digest> Create(Kind kind);
  // The name HASH and FEAT use: "CRC32", "MD5", "SHA-1", "SHA-256".
  static const char* Name(Kind kind);
};
