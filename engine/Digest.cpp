/*
 * Computes CRC-32, MD5, SHA-1 and SHA-256 over data handed in piece by piece, and gives the result
 * as lowercase hex. A caller gets an object from Create, feeds it with Update in the order of the
 * data, and reads HexValue once at the end. The three block hashes share one buffering and padding
 * base, which hands each full block to the derived class; CRC-32 needs no blocks and goes byte by
 * byte. HexValue of a block hash pads through Update itself and so changes the state: no Update
 * and no second HexValue may follow it.
 */
#include "engine/Digest.h"

#include <cstring>

namespace {

// The high half of a byte comes first: 0xAF gives "af". Leading zeros stay, so the text has 2 * n
// characters.
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// n must be 1 to 31 in both rotations: with 0 the other shift would be by 32, which is undefined
// for a 32-bit value.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Crc32 final : public Digest {
 public:
  Crc32() {
    // Entry i is the effect of eight single-bit steps on the byte i, low bit first. For i = 128
    // seven steps only shift it down to 1, and the eighth gives 0xEDB88320.
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      m_table[i] = c;
    }
  }
  void Update(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) m_crc = m_table[(m_crc ^ p[i]) & 0xFF] ^ (m_crc >> 8);
  }
  std::string HexValue() override {
    // The register starts with all bits set and is inverted here into a copy, so m_crc itself is
    // unchanged. Empty input gives "00000000".
    const uint32_t v = m_crc ^ 0xFFFFFFFFu;
    const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return Hex(bytes, 4);
  }

 private:
  uint32_t m_table[256];
  uint32_t m_crc = 0xFFFFFFFFu;
};

// The block hashes: 64-byte blocks, a length in bits at the end.
class BlockDigest : public Digest {
 public:
  // Any split of the same data gives the same hash. With 60 bytes held and 10 coming in, 4 fill
  // the block, Block runs, and the other 6 start the next one. m_filled is below 64 whenever the
  // loop begins, so take is at least 1 and the loop ends.
  void Update(const void* data, size_t size) override {
    const auto* p = static_cast<const uint8_t*>(data);
    m_length += size;
    while (size > 0) {
      const size_t take = size < 64 - m_filled ? size : 64 - m_filled;
      std::memcpy(m_block + m_filled, p, take);
      m_filled += take;
      p += take;
      size -= take;
      if (m_filled == 64) {
        Block(m_block);
        m_filled = 0;
      }
    }
  }

 protected:
  virtual void Block(const uint8_t* block) = 0;
  // Pads and runs the last blocks; the length little- or big-endian.
  void Finish(bool bigEndian) {
    // Taken before the padding, because Update counts the padding bytes in m_length too.
    const uint64_t bits = m_length * 8;
    const uint8_t one = 0x80;
    Update(&one, 1);
    const uint8_t zero = 0;
    while (m_filled != 56) Update(&zero, 1);
    // The zeros stop at 56 so that these 8 bytes end the block exactly. "abc" takes 0x80, 52 zeros
    // and the length 24: one block. With 60 bytes held, the padding fills that block, and the
    // length goes into a second one.
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (bigEndian ? 56 - 8 * i : 8 * i));
    Update(length, 8);
  }

 private:
  uint8_t m_block[64];
  size_t m_filled = 0;
  uint64_t m_length = 0;
};

class Md5 final : public BlockDigest {
 public:
  std::string HexValue() override {
    Finish(false);
    // Each word goes out low byte first: 0x67452301 would read "01234567".
    uint8_t out[16];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(m_h[i] >> (8 * k));
    return Hex(out, 16);
  }

 private:
  void Block(const uint8_t* b) override {
    static const uint32_t kK[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // Words are read low byte first. The top byte is widened to unsigned before its shift, since a
    // shift by 24 could reach the sign bit of an int.
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = b[4 * i] | (b[4 * i + 1] << 8) | (b[4 * i + 2] << 16) | (static_cast<uint32_t>(b[4 * i + 3]) << 24);
    uint32_t a = m_h[0], bb = m_h[1], c = m_h[2], d = m_h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      // g picks the message word; each group of 16 steps uses all 16 words once in its own order.
      // Steps 16, 17 and 18 take words 1, 6 and 11.
      int g;
      if (i < 16) {
        f = (bb & c) | (~bb & d);
        g = i;
      } else if (i < 32) {
        f = (d & bb) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) % 16;
      }
      // The old d is kept for a, since the line for bb still needs the old a.
      const uint32_t next = d;
      d = c;
      c = bb;
      bb = bb + RotateLeft(a + f + kK[i] + m[g], kShift[i]);
      a = next;
    }
    // The block's result is added to the state it started from, which chains the blocks together.
    m_h[0] += a;
    m_h[1] += bb;
    m_h[2] += c;
    m_h[3] += d;
  }
  uint32_t m_h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

uint32_t BigEndianWord(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

void PutBigEndian(const uint32_t* words, int count, uint8_t* out) {
  for (int i = 0; i < count; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(words[i] >> (24 - 8 * k));
}

class Sha1 final : public BlockDigest {
 public:
  std::string HexValue() override {
    Finish(true);
    uint8_t out[20];
    PutBigEndian(m_h, 5, out);
    return Hex(out, 20);
  }

 private:
  void Block(const uint8_t* b) override {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = BigEndianWord(b + 4 * i);
    // Each later word mixes four earlier ones: w[16] comes from w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = m_h[0], bb = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (bb & c) | (~bb & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = bb ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (bb & c) | (bb & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = bb ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // t must be computed before the shifting below overwrites e and a.
      const uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = RotateLeft(bb, 30);
      bb = a;
      a = t;
    }
    m_h[0] += a;
    m_h[1] += bb;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
  }
  uint32_t m_h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
};

class Sha256 final : public BlockDigest {
 public:
  std::string HexValue() override {
    Finish(true);
    uint8_t out[32];
    PutBigEndian(m_h, 8, out);
    return Hex(out, 32);
  }

 private:
  void Block(const uint8_t* b) override {
    static const uint32_t kK[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = BigEndianWord(b + 4 * i);
    // Stretches the block's 16 words to the 64 that the rounds use, one per round.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = m_h[i];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
      const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + s1 + ch + kK[i] + w[i];
      const uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
      const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const uint32_t t2 = s0 + maj;
      // Moves from the highest index down, so each value is read before it is overwritten; t1 and
      // t2 already hold what they need of the old v[7] and v[0].
      v[7] = v[6];
      v[6] = v[5];
      v[5] = v[4];
      v[4] = v[3] + t1;
      v[3] = v[2];
      v[2] = v[1];
      v[1] = v[0];
      v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) m_h[i] += v[i];
  }
  uint32_t m_h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

}  // namespace

// Each call gives a new object in its starting state, owned by the caller. A value outside the
// four kinds gives null, and a new kind needs a case both here and in Name.
std::unique_ptr<Digest> Digest::Create(Kind kind) {
  switch (kind) {
    case Kind::Crc32: return std::make_unique<Crc32>();
    case Kind::Md5: return std::make_unique<Md5>();
    case Kind::Sha1: return std::make_unique<Sha1>();
    case Kind::Sha256: return std::make_unique<Sha256>();
  }
  return nullptr;
}

// The names are string literals, so the pointer stays valid and must not be freed; an unknown kind
// gives an empty string, not null.
const char* Digest::Name(Kind kind) {
  switch (kind) {
    case Kind::Crc32: return "CRC32";
    case Kind::Md5: return "MD5";
    case Kind::Sha1: return "SHA-1";
    case Kind::Sha256: return "SHA-256";
  }
  return "";
}
