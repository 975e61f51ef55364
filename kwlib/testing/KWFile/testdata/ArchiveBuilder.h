// Test helper: builds archive files byte by byte from the archive layout, independently
// of the reader under test (zlib's crc32 for the name CRCs, Crypto++ AES-128 CBC with
// the key and IV taken as the MD5 digests of the same texts the library uses).
//
// The builder writes either layout (with or without the 12-byte preamble), plain or
// encrypted (magic 0x8FFFFFFF: encrypted name table and record bodies; each entry's data
// encrypted when its Encrypt flag is set), padded to an alignment, and the separate
// header file with or without its padding. The layout accessors give the offsets a
// test needs to corrupt an archive on purpose.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KWCore/MD5.h"
#include "KWFile/Encryptor.h"

namespace archive_test {

using Bytes = std::vector<uint8_t>;

struct ArchiveEntry {
  std::string Name;  // stored as given
  Bytes Data;
  bool Encrypt = true;  // only in an encrypted archive
};

inline void Put_UInt16(Bytes& out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}

inline void Put_UInt32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

inline void Set_UInt32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

inline void Set_UInt16(Bytes& out, size_t at, uint16_t value) {
  out[at] = uint8_t(value);
  out[at + 1] = uint8_t(value >> 8);
}

inline uint32_t Get_UInt32(const Bytes& in, size_t at) {
  return uint32_t(in[at]) | (uint32_t(in[at + 1]) << 8) | (uint32_t(in[at + 2]) << 16) |
         (uint32_t(in[at + 3]) << 24);
}

inline uint32_t Name_CRC(const std::string& name) {
  return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(name.data()), uInt(name.size())));
}

inline uint32_t Round_Up(uint32_t n, uint32_t alignment) {
  return alignment <= 1 ? n : (n + alignment - 1) / alignment * alignment;
}

// A new factory of the archive cipher.
inline RefCountPtr<TrovefileEncryptorFactoryClass> New_Factory() {
  return RefCountPtr<TrovefileEncryptorFactoryClass>(new TrovefileEncryptorFactoryClass());
}

// Deterministic test contents.
inline Bytes Pattern_Bytes(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = uint8_t(x >> 16);
  }
  return out;
}

inline Bytes Text_Bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One cipher stream: the plain bytes zero-filled to 16 and encrypted from the IV.
inline Bytes Encrypt_Stream(const Bytes& plain, const std::string& key_text,
                            const std::string& iv_text) {
  uint8_t key[16];
  uint8_t iv[16];
  MD5_Memory(key_text.data(), key_text.size(), key);
  MD5_Memory(iv_text.data(), iv_text.size(), iv);
  Bytes out(Round_Up(uint32_t(plain.size()), 16), 0);
  if (!plain.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  if (out.empty()) return out;
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key, sizeof key, iv);
  cipher.ProcessData(out.data(), out.data(), out.size());
  return out;
}

class ArchiveBuilder {
 public:
  bool Preamble = true;
  bool Encrypted = false;
  float Version = 2.5f;
  uint32_t Alignment = 1;
  std::string KeyText = TROVEFILE_KEY_TEXT_DEFAULT;
  std::string IVText = TROVEFILE_IV_TEXT_DEFAULT;
  std::vector<ArchiveEntry> Entries;

  ArchiveBuilder& Add(const std::string& name, const Bytes& data, bool encrypt = true) {
    Entries.push_back(ArchiveEntry{name, data, encrypt});
    return *this;
  }

  bool Is_Entry_Encrypted(size_t i) const { return Encrypted && Entries[i].Encrypt; }

  uint32_t Fixed_Size() const { return Preamble ? 24 : 12; }
  uint32_t Counts_Offset() const { return Preamble ? 12 : 0; }
  uint32_t Name_Table_Offset() const { return Fixed_Size(); }
  uint32_t Plain_Name_Table_Size() const {
    uint32_t size = 0;
    for (const ArchiveEntry& entry : Entries) size += 2 + uint32_t(entry.Name.size());
    return size;
  }
  uint32_t Name_Table_Size() const {
    return Encrypted ? Round_Up(Plain_Name_Table_Size(), 16) : Plain_Name_Table_Size();
  }
  uint32_t Record_Size() const { return Encrypted ? 34 : 20; }
  uint32_t Record_Offset(size_t i) const {
    return Name_Table_Offset() + Name_Table_Size() + uint32_t(i) * Record_Size();
  }
  uint32_t Unpadded_Header_Size() const { return Record_Offset(Entries.size()); }
  uint32_t Header_Size() const { return Round_Up(Unpadded_Header_Size(), Alignment); }
  uint32_t Stored_Size(size_t i) const {
    const uint32_t size = uint32_t(Entries[i].Data.size());
    return Is_Entry_Encrypted(i) ? Round_Up(size, 16) : size;
  }
  uint32_t Data_Offset(size_t i) const {
    uint32_t offset = Header_Size();
    for (size_t k = 0; k < i; ++k) offset += Round_Up(Stored_Size(k), Alignment);
    return offset;
  }

  // The header: preamble, counts, name table and records, with or without the padding.
  Bytes Build_Header(bool with_padding) const {
    Bytes out;
    if (Preamble) {
      Put_UInt32(out, Encrypted ? 0x8FFFFFFFu : 0xFFFFFFFFu);
      uint32_t version_bits;
      std::memcpy(&version_bits, &Version, sizeof version_bits);
      Put_UInt32(out, version_bits);
      Put_UInt32(out, Header_Size());
    }
    Put_UInt32(out, uint32_t(Entries.size()));
    Put_UInt32(out, uint32_t(Entries.size()));
    Put_UInt32(out, Name_Table_Size());
    Bytes table;
    for (const ArchiveEntry& entry : Entries) {
      Put_UInt16(table, uint16_t(entry.Name.size()));
      table.insert(table.end(), entry.Name.begin(), entry.Name.end());
    }
    if (Encrypted) table = Encrypt_Stream(table, KeyText, IVText);
    out.insert(out.end(), table.begin(), table.end());
    // Data_Offset(i), kept as a running sum so that a large archive builds in one pass.
    uint32_t data_offset = Header_Size();
    for (size_t i = 0; i < Entries.size(); ++i) {
      Put_UInt16(out, Is_Entry_Encrypted(i) ? 1 : 0);
      Bytes body;
      Put_UInt32(body, Name_CRC(Entries[i].Name));
      Put_UInt32(body, uint32_t(i));
      Put_UInt32(body, uint32_t(Entries[i].Data.size()));
      Put_UInt32(body, data_offset);
      data_offset += Round_Up(Stored_Size(i), Alignment);
      Put_UInt16(body, uint16_t(i));
      if (Encrypted) {
        // The 18 record bytes and 14 filler bytes as one stream.
        body.resize(32, 0xA5);
        body = Encrypt_Stream(body, KeyText, IVText);
      }
      out.insert(out.end(), body.begin(), body.end());
    }
    if (with_padding) out.resize(Header_Size(), 0);
    return out;
  }

  Bytes Build() const {
    Bytes out = Build_Header(true);
    for (size_t i = 0; i < Entries.size(); ++i) {
      Bytes data = Entries[i].Data;
      if (Is_Entry_Encrypted(i)) data = Encrypt_Stream(data, KeyText, IVText);
      data.resize(Round_Up(uint32_t(data.size()), Alignment), 0);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }
};

}  // namespace archive_test
