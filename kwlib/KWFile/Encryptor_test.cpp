/*
 * Checks the archive cipher against outside references: published AES and MD5 vectors, Crypto++'s
 * own MD5 and the stream helper of the archive test data. The stream tests feed data whole, in
 * pieces and in place, then compare the bytes, the returned counts and what stays in the carry
 * buffers. The settings tests change the key and IV and read them back through the getters. Key
 * and IV are process-wide, so the tests share them and the fixture resets the file state around
 * each one. A key has to be in place before the first call of a stream, since that is when it is
 * read.
 */
#include "KWFile/Encryptor.h"

// Has to stand before the md5.h include: Crypto++ offers MD5 under the name `CryptoPP::Weak` only
// when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/KWFile/testdata/FileTestSupport.h"
#include "platform/SystemInfo.h"
#include "testing/AssertRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "2b7e" gives 0x2b, 0x7e. The bound `i + 1` drops an odd last digit
// instead of reading a half pair.
Bytes From_Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Key_Bytes() {
  uint8_t key[TROVEFILE_KEY_SIZE];
  Get_Trovefile_Key(key);
  return Bytes(key, key + TROVEFILE_KEY_SIZE);
}

Bytes IV_Bytes() {
  uint8_t iv[TROVEFILE_KEY_SIZE];
  Get_Trovefile_IV(iv);
  return Bytes(iv, iv + TROVEFILE_KEY_SIZE);
}

class EncryptorTest : public ::testing::Test {
 protected:
  // Reset on both sides, so a key one test sets does not reach the next. ZeroFillingAndNoPadding
  // counts on this: it expects the built-in texts without loading them itself.
  void SetUp() override { file_test::Reset_File_State(); }
  void TearDown() override { file_test::Reset_File_State(); }

  // NIST SP 800-38A, F.2.1 / F.2.2 (CBC-AES128).
  void Use_NIST_Key() {
    const Bytes key = From_Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = From_Hex("000102030405060708090a0b0c0d0e0f");
    Set_Trovefile_Key(key.data());
    Set_Trovefile_IV(iv.data());
  }
  // 64 bytes, exactly four cipher blocks, so the vectors involve no zero filling.
  const Bytes Plain = From_Hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes Cipher = From_Hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
};

TEST_F(EncryptorTest, NistCbcAes128Vectors) {
  Use_NIST_Key();
  TrovefileEncryptorClass encryptor;
  Bytes out(Plain.size());
  EXPECT_EQ(encryptor.Encrypt(Plain.data(), out.data(), uint32_t(Plain.size()), true), 64u);
  EXPECT_EQ(out, Cipher);
  EXPECT_FALSE(encryptor.Is_Encrypting());

  Bytes back = Cipher;
  EXPECT_EQ(encryptor.Decrypt(back.data(), back.data(), uint32_t(back.size()), true), 64u);
  EXPECT_EQ(back, Plain);
  EXPECT_FALSE(encryptor.Is_Decrypting());
}

TEST_F(EncryptorTest, PiecewiseCallsContinueOneChain) {
  Use_NIST_Key();
  // Pieces of any size, the carry buffer joining them: the same cipher text.
  for (const std::vector<uint32_t>& pieces :
       {std::vector<uint32_t>{5, 5, 6, 48}, {1, 15, 16, 32}, {7, 25, 32}, {63, 1}, {40, 24}}) {
    // One object serves both directions, as the two sides share no stream state.
    TrovefileEncryptorClass encryptor;
    Bytes out(Plain.size() + 16);
    uint32_t in_at = 0;
    uint32_t out_at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Input and output advance separately because a call returns only the blocks it completed.
      // For {5, 5, 6, 48} the calls return 0, 0, 16 and 48; for {63, 1} they return 48, then 16,
      // with 15 bytes waiting in between.
      out_at += encryptor.Encrypt(Plain.data() + in_at, out.data() + out_at, pieces[i],
                                  i + 1 == pieces.size());
      in_at += pieces[i];
    }
    // Cut to the summed return values, so the comparison also fails on a wrong count.
    out.resize(out_at);
    EXPECT_EQ(out, Cipher);

    Bytes decrypted(Cipher.size() + 16);
    in_at = 0;
    out_at = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      out_at += encryptor.Decrypt(Cipher.data() + in_at, decrypted.data() + out_at, pieces[i],
                                  i + 1 == pieces.size());
      in_at += pieces[i];
    }
    decrypted.resize(out_at);
    EXPECT_EQ(decrypted, Plain);
  }
}

TEST_F(EncryptorTest, DecryptInPiecesOfSevenAndTwentyFive) {
  Use_NIST_Key();
  TrovefileEncryptorClass encryptor;
  Bytes buffer(Cipher.begin(), Cipher.begin() + 32);
  Bytes out(48);
  EXPECT_EQ(encryptor.Decrypt(buffer.data(), out.data(), 7, false), 0u);
  EXPECT_EQ(encryptor.Get_Decrypt_Buffered(), 7);
  // The 7 waiting bytes and these 25 make two whole blocks. Output starts at the front of `out`
  // because the first call wrote nothing.
  EXPECT_EQ(encryptor.Decrypt(buffer.data() + 7, out.data(), 25, true), 32u);
  EXPECT_TRUE(std::equal(Plain.begin(), Plain.begin() + 32, out.begin()));

  // In place with bytes waiting: the output runs ahead of the input and still comes
  // out right.
  Bytes in_place(48, 0);
  // Holds cipher bytes 7 to 31 at offset 0. The first block takes the 7 carried bytes and 9 from
  // here but writes 16, which covers 7 input bytes not yet used; they must be saved before the
  // write.
  std::memcpy(in_place.data(), Cipher.data() + 7, 25);
  EXPECT_EQ(encryptor.Decrypt(Cipher.data(), out.data(), 7, false), 0u);
  EXPECT_EQ(encryptor.Decrypt(in_place.data(), in_place.data(), 25, true), 32u);
  EXPECT_TRUE(std::equal(Plain.begin(), Plain.begin() + 32, in_place.begin()));
}

TEST_F(EncryptorTest, ZeroFillingAndNoPadding) {
  TrovefileEncryptorClass encryptor;
  Bytes out(64, 0xEE);
  EXPECT_EQ(encryptor.Encrypt(nullptr, out.data(), 0, true), 0u);  // nothing at all

  const Bytes plain = archive_test::Pattern_Bytes(18, 3);
  EXPECT_EQ(encryptor.Encrypt(plain.data(), out.data(), 18, true), 32u);
  out.resize(32);
  // The last block is the two plain bytes followed by 14 zeros.
  EXPECT_EQ(out, archive_test::Encrypt_Stream(plain, TROVEFILE_KEY_TEXT_DEFAULT, TROVEFILE_IV_TEXT_DEFAULT));

  // A block-aligned stream gets no padding block, and decryption keeps the zero fill.
  Bytes back = out;
  EXPECT_EQ(encryptor.Decrypt(back.data(), back.data(), 32, true), 32u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
  for (size_t i = 18; i < 32; ++i) EXPECT_EQ(back[i], 0) << i;
}

TEST_F(EncryptorTest, EveryStreamRestartsFromTheIV) {
  TrovefileEncryptorClass encryptor;
  const Bytes plain = archive_test::Pattern_Bytes(40, 9);
  Bytes first(48);
  Bytes second(48);
  EXPECT_EQ(encryptor.Encrypt(plain.data(), first.data(), 40, true), 48u);
  EXPECT_EQ(encryptor.Encrypt(plain.data(), second.data(), 40, true), 48u);
  // Had the chain run on, the second stream would start from the last cipher block of the first
  // and differ.
  EXPECT_EQ(first, second);

  // Abandoning a stream also restarts.
  Bytes third(48);
  // 20 bytes write one block and leave 4 waiting. End_Encryption must drop those 4, or they would
  // lead the next stream.
  encryptor.Encrypt(plain.data(), third.data(), 20, false);
  encryptor.End_Encryption();
  EXPECT_EQ(encryptor.Get_Encrypt_Buffered(), 0);
  EXPECT_EQ(encryptor.Encrypt(plain.data(), third.data(), 40, true), 48u);
  EXPECT_EQ(third, first);
}

TEST_F(EncryptorTest, FinalDecryptOffABlockBoundaryIsReportedNotFatal) {
  AssertRecorder recorder;
  TrovefileEncryptorClass encryptor;
  Bytes data(20, 1);
  // One whole block comes out; the 4 bytes left over are dropped and the stream still ends, as the
  // checks below show.
  EXPECT_EQ(encryptor.Decrypt(data.data(), data.data(), 20, true), 16u);
  EXPECT_EQ(recorder.Count("data_remaining == 0"), 1u);
  EXPECT_FALSE(recorder.Asserts().front().Fatal);
  EXPECT_EQ(recorder.Asserts().front().Mask, FILESYSTEM_FACILITY);
  EXPECT_FALSE(encryptor.Is_Decrypting());
  EXPECT_EQ(encryptor.Get_Decrypt_Buffered(), 0);
}

TEST_F(EncryptorTest, RoundUpToBlockSize) {
  TrovefileEncryptorClass encryptor;
  EXPECT_EQ(encryptor.Get_Block_Size(), 16u);
  const struct {
    uint32_t n, expected;
  } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}};
  for (const auto& c : cases) EXPECT_EQ(encryptor.Round_Up_To_Block_Size(c.n), c.expected) << c.n;
}

TEST_F(EncryptorTest, KeyAndIVAreTheMD5OfTheirTexts) {
  // RFC 1321 appendix A.5.
  Set_Trovefile_Key_From_String("abc");
  Set_Trovefile_IV_From_String("message digest");
  EXPECT_EQ(Key_Bytes(), From_Hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(IV_Bytes(), From_Hex("f96b697d7cb7938d525a2f31aaf161d0"));
  Set_Trovefile_Key_From_String("");
  EXPECT_EQ(Key_Bytes(), From_Hex("d41d8cd98f00b204e9800998ecf8427e"));

  // The built-in texts, against an independent MD5.
  Load_Trovefile_Cipher_Settings();
  Bytes expected(16);
  // Hashes `strlen` bytes, so the terminating zero is not part of the text. The match needs both
  // override variables to be unset when the settings are loaded.
  CryptoPP::Weak::MD5().CalculateDigest(expected.data(),
                                        reinterpret_cast<const uint8_t*>(TROVEFILE_KEY_TEXT_DEFAULT),
                                        std::strlen(TROVEFILE_KEY_TEXT_DEFAULT));
  EXPECT_EQ(Key_Bytes(), expected);
  CryptoPP::Weak::MD5().CalculateDigest(expected.data(),
                                        reinterpret_cast<const uint8_t*>(TROVEFILE_IV_TEXT_DEFAULT),
                                        std::strlen(TROVEFILE_IV_TEXT_DEFAULT));
  EXPECT_EQ(IV_Bytes(), expected);
}

TEST_F(EncryptorTest, EnvironmentOverridesTheBuiltInTexts) {
  ASSERT_TRUE(Set_Environment_Variable(TROVEFILE_KEY_TEXT_VARIABLE, "abc"));
  ASSERT_TRUE(Set_Environment_Variable(TROVEFILE_IV_TEXT_VARIABLE, "message digest"));
  // The variables take effect only through this call; setting them alone leaves the current key
  // and IV as they are.
  Load_Trovefile_Cipher_Settings();
  EXPECT_EQ(Key_Bytes(), From_Hex("900150983cd24fb0d6963f7d28e17f72"));
  EXPECT_EQ(IV_Bytes(), From_Hex("f96b697d7cb7938d525a2f31aaf161d0"));
  // The environment outlives the test, so both overrides are withdrawn here; otherwise a later
  // load would pick them up.
  ASSERT_TRUE(Set_Environment_Variable(TROVEFILE_KEY_TEXT_VARIABLE, nullptr));
  ASSERT_TRUE(Set_Environment_Variable(TROVEFILE_IV_TEXT_VARIABLE, nullptr));
}

TEST_F(EncryptorTest, FactoryMakesFreshEncryptors) {
  RefCountPtr<TrovefileEncryptorFactoryClass> factory(new TrovefileEncryptorFactoryClass());
  RefCountPtr<EncryptorClass> first = factory->Create_Encryptor();
  RefCountPtr<EncryptorClass> second = factory->Create_Encryptor();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.Get(), second.Get());
  // A count of 1 shows that the returned pointer is the sole owner and the factory keeps no
  // reference.
  EXPECT_EQ(first->Get_Ref_Count(), 1);
  EXPECT_FALSE(first->Is_Encrypting());
  EXPECT_FALSE(first->Is_Decrypting());
}

}  // namespace
