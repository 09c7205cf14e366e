/*
 * Wraps OpenSSL's EVP cipher interface for AES in ECB, CBC and CFB-128 modes with 128, 192 or
 * 256-bit keys. The constructor fixes the key size. Every Encrypt and Decrypt method passes its
 * mode and direction to Run, which checks the pointers, zero-pads plaintext to whole blocks and
 * feeds the cipher in pieces that fit OpenSSL's int lengths. OpenSSL's own padding is off, so
 * ciphertext is as long as the padded plaintext.
 */
#include "zolvex/core/aes.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include <openssl/evp.h>

#include "zolvex/core/exception.h"

namespace {

using zolvex::ZvException;

const EVP_CIPHER* CipherFor(int keyBits, int mode) {
  // mode: 0 ECB, 1 CBC, 2 CFB128
  switch (keyBits) {
    // The constructor limits keyBits_ to 128, 192 or 256, so the default branch serves 256 only.
    case 128: return mode == 0 ? EVP_aes_128_ecb() : mode == 1 ? EVP_aes_128_cbc() : EVP_aes_128_cfb128();
    case 192: return mode == 0 ? EVP_aes_192_ecb() : mode == 1 ? EVP_aes_192_cbc() : EVP_aes_192_cfb128();
    default: return mode == 0 ? EVP_aes_256_ecb() : mode == 1 ? EVP_aes_256_cbc() : EVP_aes_256_cfb128();
  }
}

std::size_t PaddedLength(std::size_t length) {
  // Rounds up to a block multiple: with AES's 16-byte block, 20 bytes become 32, while 32 and 0
  // stay as they are.
  return (length + AES::kBlockSize - 1) / AES::kBlockSize * AES::kBlockSize;
}

}  // namespace

AES::AES(int keyLength) : keyBits_(keyLength) {
  switch (keyLength) {
    case 128: Nk_ = 4; Nr_ = 10; break;
    case 192: Nk_ = 6; Nr_ = 12; break;
    case 256: Nk_ = 8; Nr_ = 14; break;
    default: throw ZvException("Incorrect key length", ZV_STATUS_INVALID_ARGUMENT);
  }
}

std::vector<std::uint8_t> AES::Run(Mode mode, bool encrypt, const std::uint8_t* in, std::size_t length,
                                   const std::uint8_t* key, const std::uint8_t* iv) const {
  // A null input is allowed only with zero length; ECB takes no IV, and every other mode needs
  // one.
  if ((in == nullptr && length != 0) || key == nullptr || (mode != Mode::kEcb && iv == nullptr)) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  // Zero padding on the way in; block modes must see whole blocks.
  std::vector<std::uint8_t> input(in, in + length);
  if (encrypt) {
    input.resize(PaddedLength(length), 0);
  } else if (mode != Mode::kCfb && length % kBlockSize != 0) {
    throw ZvException("Cipher text is not a whole number of blocks.", ZV_STATUS_SIZE_MISMATCH);
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) {
    throw std::bad_alloc();
  }
  const int modeIndex = mode == Mode::kEcb ? 0 : mode == Mode::kCbc ? 1 : 2;
  if (EVP_CipherInit_ex(ctx.get(), CipherFor(keyBits_, modeIndex), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw ZvException("AES set-up failed.", ZV_STATUS_FAILURE);
  }
  // EVP_CipherUpdate may write up to one block more than its input, so the buffer has that margin;
  // it is trimmed to the bytes actually written at the end.
  std::vector<std::uint8_t> output(input.size() + kBlockSize);
  std::size_t written = 0;
  // OpenSSL counts in int: feed large buffers in pieces.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t offset = 0; offset < input.size(); offset += kChunk) {
    const int piece = static_cast<int>(std::min(kChunk, input.size() - offset));
    int produced = 0;
    if (EVP_CipherUpdate(ctx.get(), output.data() + written, &produced, input.data() + offset, piece) != 1) {
      throw ZvException("AES operation failed.", ZV_STATUS_FAILURE);
    }
    written += static_cast<std::size_t>(produced);
  }
  int produced = 0;
  // With padding off, this writes nothing for whole-block input, but it still fails if data are
  // left over.
  if (EVP_CipherFinal_ex(ctx.get(), output.data() + written, &produced) != 1) {
    throw ZvException("AES operation failed.", ZV_STATUS_FAILURE);
  }
  written += static_cast<std::size_t>(produced);
  output.resize(written);
  return output;
}

std::vector<std::uint8_t> AES::EncryptECB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key) const {
  return Run(Mode::kEcb, true, in, length, key, nullptr);
}
std::vector<std::uint8_t> AES::DecryptECB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key) const {
  return Run(Mode::kEcb, false, in, length, key, nullptr);
}
std::vector<std::uint8_t> AES::EncryptCBC(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                          const std::uint8_t* iv) const {
  return Run(Mode::kCbc, true, in, length, key, iv);
}
std::vector<std::uint8_t> AES::DecryptCBC(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                          const std::uint8_t* iv) const {
  return Run(Mode::kCbc, false, in, length, key, iv);
}
std::vector<std::uint8_t> AES::EncryptCFB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                          const std::uint8_t* iv) const {
  return Run(Mode::kCfb, true, in, length, key, iv);
}
std::vector<std::uint8_t> AES::DecryptCFB(const std::uint8_t* in, std::size_t length, const std::uint8_t* key,
                                          const std::uint8_t* iv) const {
  return Run(Mode::kCfb, false, in, length, key, iv);
}

void AES::printHexArray(const std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // Prints with no trailing newline.
    std::printf("%02x ", bytes[i]);
  }
}
