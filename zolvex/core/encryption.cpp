/*
 * Implements the strided AES-128 transform: a purpose's key string becomes a 16-byte key by XOR
 * with the base key, every n-th byte is gathered and cut to whole 16-byte blocks, the blocks go
 * through AES-128-ECB, and the results go back to the positions they came from. Encryption and
 * decryption share transform_strided and differ only in the AES direction, and every public
 * wrapper ends there. Bytes off the stride and past the last whole block keep their values, so the
 * output is as long as the input.
 */
#include "zolvex/core/encryption.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "zolvex/core/aes.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"

namespace zolvex::encryption {

namespace {

static_assert(keys::kBase.size() == kKeyLength, "the base key must be 16 bytes");

// A stride of 0 would divide by zero in sample_stride and make every gathered index 0.
void check_stride(unsigned n) {
  if (n == 0) {
    throw ZvException("Invalid stride.", ZV_STATUS_INVALID_ARGUMENT);
  }
}

// Works on its own copy of the buffer, overwrites only the sampled positions and returns that
// copy.
std::vector<char> transform_strided(std::vector<char> buffer, const std::string& key, unsigned n, bool encrypt) {
  // Key faults are reported before the data is looked at.
  const auto effectiveKey = derive_effective_key(key);
  check_stride(n);
  const std::vector<std::uint8_t> gathered = sample_stride(buffer, n);
  const AES aes(128);
  const std::vector<std::uint8_t> out = encrypt ? aes.EncryptECB(gathered.data(), gathered.size(), effectiveKey.data())
                                                : aes.DecryptECB(gathered.data(), gathered.size(), effectiveKey.data());
  // Writes each output byte back at i * n, the position sample_stride read it from: 70 bytes at n
  // = 4 change positions 0, 4, …, 60, while 64 and 68 keep their bytes.
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    buffer[i * n] = static_cast<char>(out[i]);
  }
  return buffer;
}

}  // namespace

// A shorter key is padded with zero bytes and then XORed byte by byte with the base key, so each
// key string of up to 16 bytes gives one 16-byte key; longer strings are rejected.
std::array<std::uint8_t, kKeyLength> derive_effective_key(const std::string& key) {
  if (keys::kBase.size() != kKeyLength) {
    throw ZvException("Internal error, base encryption key has wrong length.", ZV_STATUS_INVALID_ARGUMENT);
  }
  if (key.size() > kKeyLength) {
    throw ZvException("Key must be at most in length: " + std::to_string(kKeyLength), ZV_STATUS_INVALID_ARGUMENT);
  }
  std::array<std::uint8_t, kKeyLength> effective{};
  for (std::size_t i = 0; i < kKeyLength; ++i) {
    const std::uint8_t own = i < key.size() ? static_cast<std::uint8_t>(key[i]) : 0;
    effective[i] = own ^ static_cast<std::uint8_t>(keys::kBase[i]);
  }
  return effective;
}

std::vector<std::uint8_t> sample_stride(const std::vector<char>& buffer, unsigned n) {
  check_stride(n);
  // Counts the bytes at 0, n, 2n, … and rounds down to whole blocks: 70 bytes at n = 4 give 18,
  // cut to 16; 40 bytes give 10, cut to 0, which throws.
  const std::size_t sampled = (buffer.size() + n - 1) / n;
  const std::size_t whole = sampled / 16 * 16;
  if (whole == 0) {
    throw ZvException(
        "Cant encrypt buffer, it is too short, try to reduce 'n' parameter or add more items to buffer",
        ZV_STATUS_FAILURE);
  }
  std::vector<std::uint8_t> gathered(whole);
  for (std::size_t i = 0; i < whole; ++i) {
    gathered[i] = static_cast<std::uint8_t>(buffer[i * n]);
  }
  return gathered;
}

std::vector<char> decrypt_strided(std::vector<char> buffer, const std::string& key, unsigned n) {
  return transform_strided(std::move(buffer), key, n, false);
}

std::vector<char> encrypt_strided(std::vector<char> buffer, const std::string& key, unsigned n) {
  return transform_strided(std::move(buffer), key, n, true);
}

// The const reference is copied into decrypt_strided's by-value parameter, so the caller's vector
// stays unchanged.
std::vector<char> decrypt_char_vector(const std::vector<char>& data, const std::string& key, unsigned n) {
  return decrypt_strided(data, key, n);
}

std::vector<char> encrypt_char_vector(const std::vector<char>& data, const std::string& key, unsigned n) {
  return encrypt_strided(data, key, n);
}

std::shared_ptr<std::vector<char>> decrypt_shared_ptr_char_vector(const std::shared_ptr<std::vector<char>>& data,
                                                                  const std::string& key, unsigned n) {
  if (!data) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  return std::make_shared<std::vector<char>>(decrypt_strided(*data, key, n));
}

// Moves the caller's vector in, so no second copy is made.
std::vector<char> decrypt_shared_ptr_char_vector(std::vector<char> data, const std::string& key, unsigned n) {
  return decrypt_strided(std::move(data), key, n);
}

std::shared_ptr<std::vector<char>> encrypt_shared_ptr_char_vector(const std::shared_ptr<std::vector<char>>& data,
                                                                  const std::string& key, unsigned n) {
  if (!data) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
  return std::make_shared<std::vector<char>>(encrypt_strided(*data, key, n));
}

std::string decrypt_string(const std::string& data, const std::string& key, unsigned n) {
  // Built from iterators, so bytes of value zero pass through like any other.
  const std::vector<char> out = decrypt_strided(std::vector<char>(data.begin(), data.end()), key, n);
  return std::string(out.begin(), out.end());
}

std::string encrypt_string(const std::string& data, const std::string& key, unsigned n) {
  const std::vector<char> out = encrypt_strided(std::vector<char>(data.begin(), data.end()), key, n);
  return std::string(out.begin(), out.end());
}

std::string zolvex_default_decrypt_string(const std::string& data) {
  return decrypt_string(data, std::string(keys::kDefault), 1);
}

std::string zolvex_default_encrypt_string(const std::string& data) {
  return encrypt_string(data, std::string(keys::kDefault), 1);
}

void zolvex_encrypt_calibrator_model(const std::string& inputPath, const std::string& outputPath) {
  std::ifstream input(inputPath, std::ios::binary);
  if (!input) {
    throw ZvException("Could not open calibrator model file: " + inputPath, ZV_STATUS_INVALID_ARGUMENT);
  }
  // Parsing comes first, so invalid JSON throws before the output file is opened or truncated;
  // dump() writes compact text, and the input's formatting is not kept.
  const nlohmann::json model = nlohmann::json::parse(input);
  const std::string encrypted = encrypt_string(model.dump(), std::string(keys::kReferenceCalibration), 1);
  std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
  if (!output) {
    throw ZvException("Could not open output file: " + outputPath, ZV_STATUS_INVALID_ARGUMENT);
  }
  output.write(encrypted.data(), static_cast<std::streamsize>(encrypted.size()));
  // Checking the flush turns a failed write into an exception instead of a silently short file.
  if (!output.flush()) {
    throw ZvException("Could not write output file: " + outputPath, ZV_STATUS_FAILURE);
  }
}

}  // namespace zolvex::encryption
