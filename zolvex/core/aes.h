#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Standard AES (FIPS-197) in ECB, CBC and full-block CFB modes over OpenSSL.
// Encryption pads with zero bytes up to a whole block; decryption returns as
// many bytes as it is given and never strips padding.
//
// ECB under a key that ships inside the binary hides resources from casual
// reading only: equal 16-byte blocks stay equal. It is not protection.
class AES {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // keyLength in bits: 128, 192 or 256; anything else is ZvException 3.
  explicit AES(int keyLength);

  std::vector<std::uint8_t> EncryptECB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key) const;
  std::vector<std::uint8_t> DecryptECB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key) const;
  std::vector<std::uint8_t> EncryptCBC(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                       const std::uint8_t* iv) const;
  std::vector<std::uint8_t> DecryptCBC(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                       const std::uint8_t* iv) const;
  std::vector<std::uint8_t> EncryptCFB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                       const std::uint8_t* iv) const;
  std::vector<std::uint8_t> DecryptCFB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                       const std::uint8_t* iv) const;

  // Prints each byte as "%02x " to standard output.
  static void printHexArray(const std::uint8_t* bytes, std::size_t length);

  int key_words() const { return Nk_; }
  int rounds() const { return Nr_; }

 private:
  enum class Mode { kEcb, kCbc, kCfb };
  std::vector<std::uint8_t> Run(Mode mode, bool encrypt, const std::uint8_t* in, std::size_t length,
                                const std::uint8_t* key, const std::uint8_t* iv) const;

  int keyBits_;
  int Nk_;
  int Nr_;
};
