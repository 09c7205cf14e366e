#pragma once

// Strided AES-128 of resource files and calibration models: every n-th byte
// of a buffer (n = 1 for texts, 4 for binary model data) is gathered, cut to
// whole 16-byte blocks and run through AES-128-ECB without padding under a
// key built from a purpose's key string and the base key; all other bytes
// stay as they are and the length never changes. The key strings live in
// zolvex/core/encryption_keys.h (generated from build settings).
//
// This keeps resources from being read casually; it is not protection: the
// keys ship inside the binary and ECB keeps equal blocks equal.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/core/export.h"

namespace zolvex::encryption {

constexpr std::size_t kKeyLength = 16;

std::vector<char> decrypt_char_vector(const std::vector<char>& data, const std::string& key, unsigned n);
std::vector<char> encrypt_char_vector(const std::vector<char>& data, const std::string& key, unsigned n);

// The input vector is left unchanged; a null pointer is ZvException 2.
std::shared_ptr<std::vector<char>> decrypt_shared_ptr_char_vector(const std::shared_ptr<std::vector<char>>& data,
                                                                  const std::string& key, unsigned n);
std::vector<char> decrypt_shared_ptr_char_vector(std::vector<char> data, const std::string& key, unsigned n);
std::shared_ptr<std::vector<char>> encrypt_shared_ptr_char_vector(const std::shared_ptr<std::vector<char>>& data,
                                                                  const std::string& key, unsigned n);

// Embedded zero bytes are kept: the result has the input's length.
std::string decrypt_string(const std::string& data, const std::string& key, unsigned n);
std::string encrypt_string(const std::string& data, const std::string& key, unsigned n);

// Default key string, stride 1.
ZV_API std::string zolvex_default_decrypt_string(const std::string& data);
ZV_API std::string zolvex_default_encrypt_string(const std::string& data);

// Reads a JSON file, writes it compactly, encrypted with the
// reference-calibration key string at stride 1 (the form the reference-based
// calibrator reads as its "calibration_model" resource).
ZV_API void zolvex_encrypt_calibrator_model(const std::string& inputPath, const std::string& outputPath);

// Building blocks, exposed for tests and tools.
std::array<std::uint8_t, kKeyLength> derive_effective_key(const std::string& key);
std::vector<std::uint8_t> sample_stride(const std::vector<char>& buffer, unsigned n);
std::vector<char> decrypt_strided(std::vector<char> buffer, const std::string& key, unsigned n);
std::vector<char> encrypt_strided(std::vector<char> buffer, const std::string& key, unsigned n);

}  // namespace zolvex::encryption
