// The checksums against their published test vectors, whole and fed in
// pieces that cut the 64-byte blocks anywhere.
#include <gtest/gtest.h>

#include <string>

#include "engine/Digest.h"

namespace {

// A piece of 0 hands over the whole string in one Update(). With any other size the pieces follow
// in order and the last may be shorter: 56 bytes in pieces of 55 go in as 55 and 1. Empty data
// with a piece size makes no Update() call at all, so HexValue() must also be right on a fresh
// digest.
std::string Of(Digest::Kind kind, const std::string& data, size_t piece = 0) {
  auto digest = Digest::Create(kind);
  if (piece == 0) {
    digest->Update(data.data(), data.size());
  } else {
    for (size_t at = 0; at < data.size(); at += piece)
      digest->Update(data.data() + at, std::min(piece, data.size() - at));
  }
  return digest->HexValue();
}

TEST(DigestTest, PublishedVectors) {
  const std::string million(1000000, 'a');
  const std::string longer = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    Digest::Kind kind;
    // Points at the strings above, which have to outlive the loop over the table.
    const std::string* data;
    const char* text;
    const char* hex;
  };
  const std::string empty, abc = "abc", fox = "The quick brown fox jumps over the lazy dog", nine = "123456789";
  const Case cases[] = {
      {Digest::Kind::Crc32, &nine, nullptr, "cbf43926"},
      {Digest::Kind::Crc32, &empty, nullptr, "00000000"},
      {Digest::Kind::Crc32, &fox, nullptr, "414fa339"},
      {Digest::Kind::Md5, &empty, nullptr, "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::Kind::Md5, &abc, nullptr, "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::Kind::Md5, &fox, nullptr, "9e107d9d372bb6826bd81d3542a419d6"},
      {Digest::Kind::Sha1, &abc, nullptr, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::Kind::Sha1, &longer, nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Digest::Kind::Sha1, &million, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {Digest::Kind::Sha256, &empty, nullptr, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Digest::Kind::Sha256, &abc, nullptr, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::Kind::Sha256, &longer, nullptr, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Digest::Kind::Sha256, &million, nullptr, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Digest::Name(c.kind)) + " of " + std::to_string(c.data->size()) + " bytes");
    EXPECT_EQ(Of(c.kind, *c.data), c.hex);
    // 55 bytes is the longest tail that leaves room in one 64-byte block for the padding byte and
    // the 8-byte length of MD5 and SHA; 56 spills into another block. 63, 64 and 65 fall just
    // short of, on and just past a block's end.
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 1000}) EXPECT_EQ(Of(c.kind, *c.data, piece), c.hex) << piece;
  }
}

}  // namespace
