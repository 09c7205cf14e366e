/*
 * Tests the strided cipher and the AES class beneath it. The expected behaviour is this: every
 * n-th byte is sampled, the sample is cut to whole 16-byte blocks, those blocks are enciphered,
 * and the results are written back. Length is kept, and every byte outside the whole blocks comes
 * out unchanged. The effective key is the key string XORed onto the base key. The string,
 * shared-pointer and default-key wrappers must match the plain vector functions. The file helpers
 * and the external command-line tool must produce the same bytes as encrypt_string under the
 * library's keys.
 */
#include "zolvex/core/encryption.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zolvex/core/aes.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"

namespace zolvex::encryption {
namespace {

// Reads the text two hex digits at a time, because the loop needs i + 1 < size. A trailing odd
// digit is dropped, so "abc" gives the single byte 0xab.
std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Fills the buffer with deterministic bytes equal to (i * 37 + 11) mod 256. For example, i = 0
// gives 11, i = 1 gives 48 and i = 7 gives 14. The multiplier is odd, so any 256 consecutive
// positions hold 256 distinct values.
std::vector<char> Pattern(std::size_t length) {
  std::vector<char> data(length);
  for (std::size_t i = 0; i < length; ++i) {
    data[i] = static_cast<char>((i * 37 + 11) & 0xff);
  }
  return data;
}

// Reports the status carried by a ZvException, or success if the call returns normally. Exceptions
// of any other type are not caught here, so they escape and fail the test.
ZvStatus_enum StatusOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZvException& e) {
    return e.status();
  }
  return ZV_STATUS_SUCCESS;
}

const std::string kKey(keys::kResource);

TEST(StridedEncryption, RoundTripsAndLeavesUnsampledBytesAlone) {
  for (unsigned n : {1u, 4u}) {
    for (std::size_t length : {16u, 17u, 61u, 64u, 100u, 16u * 4u * 3u, 16u * 4u * 3u + 3u, 1000u}) {
      // Skips stride and length pairs whose sample count, ceil(length / n), is below one block,
      // because those pairs throw. For example, n = 4 with length 17 gives 5 samples and is
      // skipped, while length 61 gives exactly 16 and runs.
      if ((length + n - 1) / n < 16) {
        continue;
      }
      SCOPED_TRACE("n=" + std::to_string(n) + " length=" + std::to_string(length));
      const std::vector<char> clear = Pattern(length);
      const std::vector<char> secret = encrypt_char_vector(clear, kKey, n);
      ASSERT_EQ(secret.size(), clear.size());
      // Checks that at least one byte changed, so an identity transform cannot pass the round
      // trip.
      EXPECT_NE(secret, clear);
      EXPECT_EQ(decrypt_char_vector(secret, kKey, n), clear);

      // Counts the sample positions that fall inside whole blocks. For n = 4 and length 195 there
      // are 49 samples, and 49 / 16 * 16 = 48. So positions 0, 4, …, 188 are enciphered, while
      // position 192 and all non-sample bytes stay clear.
      const std::size_t sampled = (length + n - 1) / n / 16 * 16;
      for (std::size_t i = 0; i < length; ++i) {
        // A byte is enciphered only if it is a sample point and its sample index lies within the
        // whole blocks.
        const bool enciphered = i % n == 0 && i / n < sampled;
        if (!enciphered) {
          EXPECT_EQ(secret[i], clear[i]) << "position " << i;
        }
      }
    }
  }
}

TEST(StridedEncryption, ShortestBuffersAndKeyChecks) {
  struct Case {
    std::size_t length;
    unsigned n;
    std::string key;
    ZvStatus_enum expected;
  };
  // The boundary rows pin the minimum at one whole block of samples. With n = 4, length 61 gives
  // 16 samples and length 60 gives 15. An empty key and a 16-character key are accepted, a
  // 17-character key is refused, and a stride of 0 is refused.
  const std::vector<Case> cases = {
      {16, 1, kKey, ZV_STATUS_SUCCESS},
      {15, 1, kKey, ZV_STATUS_FAILURE},
      {61, 4, kKey, ZV_STATUS_SUCCESS},
      {60, 4, kKey, ZV_STATUS_FAILURE},
      {0, 1, kKey, ZV_STATUS_FAILURE},
      {64, 0, kKey, ZV_STATUS_INVALID_ARGUMENT},
      {64, 1, "", ZV_STATUS_SUCCESS},
      {64, 1, std::string(16, 'k'), ZV_STATUS_SUCCESS},
      // Key faults come first, even when the data is too short as well.
      {3, 1, std::string(17, 'k'), ZV_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    const std::vector<char> data = Pattern(c.length);
    EXPECT_EQ(StatusOf([&] { encrypt_char_vector(data, c.key, c.n); }), c.expected)
        << "length " << c.length << " n " << c.n << " key length " << c.key.size();
    // Decryption applies the same length, stride and key checks as encryption, with the same
    // statuses.
    EXPECT_EQ(StatusOf([&] { decrypt_char_vector(data, c.key, c.n); }), c.expected);
  }
  // These blocks check the exact message texts only when an exception is actually thrown.
  try {
    encrypt_string(std::string(15, 'x'), kKey, 1);
  } catch (const ZvException& e) {
    EXPECT_STREQ(e.what(),
                 "Cant encrypt buffer, it is too short, try to reduce 'n' parameter or add more items to buffer");
  }
  try {
    encrypt_string(std::string(64, 'x'), std::string(17, 'k'), 1);
  } catch (const ZvException& e) {
    EXPECT_STREQ(e.what(), "Key must be at most in length: 16");
  }
}

TEST(StridedEncryption, EffectiveKeyIsKeyStringXorBaseKey) {
  // An empty key string XORs nothing, so the result must be the base key itself, compared byte by
  // byte across the unsigned and char element types.
  const auto base = derive_effective_key("");
  EXPECT_TRUE(std::equal(base.begin(), base.end(), keys::kBase.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  const auto k = derive_effective_key("A");
  EXPECT_EQ(k[0], static_cast<std::uint8_t>('A' ^ keys::kBase[0]));
  // Bytes past the end of the key string keep the base key's value unchanged.
  EXPECT_EQ(k[1], static_cast<std::uint8_t>(keys::kBase[1]));
}

// FIPS-197 C.1: with a key string chosen so that the effective key is
// 000102..0f, one block must encipher to the standard's cipher text. Tools
// outside this code base can then reproduce the resources.
TEST(StridedEncryption, KnownAnswerOfTheStandardBlock) {
  // Since (i ^ b) ^ b == i, XORing each index with the base byte gives a key string whose
  // effective key is the bytes 0 to 15.
  std::string keyString(16, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    keyString[i] = static_cast<char>(i ^ static_cast<std::uint8_t>(keys::kBase[i]));
  }
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  // With n = 1 and exactly 16 bytes, the whole buffer is one sample block. The output is therefore
  // a single plain AES block encipherment.
  const std::string secret = encrypt_string(std::string(plain.begin(), plain.end()), keyString, 1);
  const auto expected = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(std::vector<std::uint8_t>(secret.begin(), secret.end()), expected);
}

TEST(StridedEncryption, WrappersKeepLengthEmbeddedZerosAndTheirInput) {
  static constexpr char kText[] = "a\0b\0c\0 json text with zeros\0\0";
  // sizeof counts the literal's implicit terminating NUL, so subtracting 1 keeps exactly the
  // written bytes, including the embedded zeros.
  const std::string text(kText, sizeof(kText) - 1);
  const std::string secret = encrypt_string(text, kKey, 1);
  ASSERT_EQ(secret.size(), text.size());
  const std::string back = decrypt_string(secret, kKey, 1);
  EXPECT_EQ(back, text);

  auto shared = std::make_shared<std::vector<char>>(Pattern(80));
  const std::vector<char> before = *shared;
  auto encrypted = encrypt_shared_ptr_char_vector(shared, kKey, 4);
  // Encrypting through the shared pointer must leave the pointed-to vector unchanged.
  EXPECT_EQ(*shared, before);
  EXPECT_EQ(*decrypt_shared_ptr_char_vector(encrypted, kKey, 4), before);
  // The decrypt overload also accepts a plain vector. A null shared pointer is refused with
  // INVALID_OBJECT rather than dereferenced.
  EXPECT_EQ(decrypt_shared_ptr_char_vector(std::vector<char>(*encrypted), kKey, 4), before);
  EXPECT_EQ(StatusOf([&] { decrypt_shared_ptr_char_vector(std::shared_ptr<std::vector<char>>(), kKey, 4); }),
            ZV_STATUS_INVALID_OBJECT);

  // The message is 29 bytes long, above the 16-byte minimum for n = 1.
  const std::string message = "default key text, long enough";
  EXPECT_EQ(zolvex_default_decrypt_string(zolvex_default_encrypt_string(message)), message);
  // The default wrappers must equal the general functions called with the default key and stride
  // 1.
  EXPECT_EQ(zolvex_default_encrypt_string(message), encrypt_string(message, std::string(keys::kDefault), 1));
}

TEST(Aes, KnownAnswersForEveryKeyLengthAndMode) {
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  // One 32-byte key serves all three key sizes. The 128-bit row expects the same cipher text as
  // the strided test with effective key 000102..0f, which shows that AES(bits) reads only the
  // first bits / 8 key bytes.
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    int bits;
    std::string cipher;
  };
  for (const auto& c : std::vector<Case>{{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                                         {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
                                         {256, "8ea2b7ca516745bfeafc49904b496089"}}) {
    const AES aes(c.bits);
    EXPECT_EQ(aes.EncryptECB(plain.data(), plain.size(), key.data()), Hex(c.cipher)) << c.bits;
    const auto cipher = Hex(c.cipher);
    EXPECT_EQ(aes.DecryptECB(cipher.data(), cipher.size(), key.data()), plain) << c.bits;
  }
  // SP 800-38A, first block of the CBC and CFB128 examples.
  const auto key2 = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto block = Hex("6bc1bee22e409f96e93d7e117393172a");
  const AES aes(128);
  EXPECT_EQ(aes.EncryptCBC(block.data(), block.size(), key2.data(), iv.data()),
            Hex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(aes.EncryptCFB(block.data(), block.size(), key2.data(), iv.data()),
            Hex("3b3fd92eb72dad20333449f8e83cfb4a"));
  // A bit count that is not a supported AES key size is refused in the constructor.
  EXPECT_EQ(StatusOf([] { AES bad(100); }), ZV_STATUS_INVALID_ARGUMENT);
}

TEST(Aes, EncryptionPadsWithZerosAndDecryptionKeepsLength) {
  const AES aes(128);
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  const auto iv = Hex("0f0e0d0c0b0a09080706050403020100");
  for (std::size_t length : {32u, 33u}) {
    std::vector<std::uint8_t> data(length, 0x5a);
    const auto ecb = aes.EncryptECB(data.data(), data.size(), key.data());
    // Encryption pads with zero bytes to a whole block: 32 bytes stay 32, while 33 bytes become
    // 48. A length that is already whole gets no extra block.
    EXPECT_EQ(ecb.size(), length == 32 ? 32u : 48u);
    auto padded = data;
    // Decryption returns the padded length, so callers must keep the original length themselves.
    padded.resize(ecb.size(), 0);
    EXPECT_EQ(aes.DecryptECB(ecb.data(), ecb.size(), key.data()), padded);
    const auto cbc = aes.EncryptCBC(data.data(), data.size(), key.data(), iv.data());
    EXPECT_EQ(aes.DecryptCBC(cbc.data(), cbc.size(), key.data(), iv.data()), padded);
    const auto cfb = aes.EncryptCFB(data.data(), data.size(), key.data(), iv.data());
    EXPECT_EQ(aes.DecryptCFB(cfb.data(), cfb.size(), key.data(), iv.data()), padded);
  }
}

class EncryptionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory, named by process id and test name, so parallel runs do not
    // share files. TearDown removes the directory with everything in it.
    dir_ = std::filesystem::temp_directory_path() /
           ("zv_encryption_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  std::filesystem::path dir_;
};

TEST_F(EncryptionFiles, CalibratorModelIsCompactJsonUnderTheReferenceKey) {
  Write(dir_ / "model.json", "{\n  \"b\": [1, 2, 3],\n  \"a\": \"caf\xc3\xa9\"\n}\n");
  // The model is reparsed and dumped compactly: whitespace goes, keys come out sorted, and the
  // UTF-8 bytes are kept as they are. The result is encrypted with stride 1 under the reference
  // calibration key.
  zolvex_encrypt_calibrator_model((dir_ / "model.json").string(), (dir_ / "model.bin").string());
  const std::string clear =
      decrypt_string(Read(dir_ / "model.bin"), std::string(keys::kReferenceCalibration), 1);
  EXPECT_EQ(clear, "{\"a\":\"caf\xc3\xa9\",\"b\":[1,2,3]}");

  // An output path inside a missing directory is reported as INVALID_ARGUMENT.
  EXPECT_EQ(StatusOf([&] {
              zolvex_encrypt_calibrator_model((dir_ / "model.json").string(), (dir_ / "no/such/dir/x").string());
            }),
            ZV_STATUS_INVALID_ARGUMENT);
  Write(dir_ / "broken.json", "{not json");
  // Malformed JSON surfaces as the JSON library's own parse_error, not as a ZvException.
  EXPECT_THROW(zolvex_encrypt_calibrator_model((dir_ / "broken.json").string(), (dir_ / "x").string()),
               nlohmann::json::parse_error);
}

TEST_F(EncryptionFiles, ToolRoundTripsAFileByteForByteWithTheLibraryKeys) {
  std::string original;
  // There are 1021 bytes, so with stride 4 there are 256 samples, exactly 16 whole blocks. The
  // last byte is not a sample point and must pass through untouched.
  for (int i = 0; i < 1021; ++i) {
    original.push_back(static_cast<char>((i * 7) & 0xff));
  }
  Write(dir_ / "plain", original);
  // The tool's path comes from a build-time macro, and each run goes through the shell.
  // std::system returns 0 only on a successful exit.
  const std::string tool = ZV_ENCRYPT_TOOL;
  const auto run = [&](const std::string& args) { return std::system((tool + " " + args).c_str()); };
  const std::string plain = (dir_ / "plain").string();
  const std::string secret = (dir_ / "sub" / "secret").string();
  const std::string back = (dir_ / "back").string();

  // The output goes into a subdirectory that does not yet exist, so success shows the tool creates
  // it.
  ASSERT_EQ(run("encrypt --key model-file --stride 4 " + plain + " " + secret), 0);
  EXPECT_EQ(Read(secret), encrypt_string(original, std::string(keys::kModelFile), 4));
  ASSERT_EQ(run("decrypt --key model-file --stride 4 " + secret + " " + back), 0);
  EXPECT_EQ(Read(back), original);

  // An unknown key name, stride 0, and a 9-byte input (below one block) must each give a nonzero
  // exit. Their error output is discarded.
  EXPECT_NE(run("encrypt --key nonsense --stride 1 " + plain + " " + back + " 2>/dev/null"), 0);
  EXPECT_NE(run("encrypt --key resource --stride 0 " + plain + " " + back + " 2>/dev/null"), 0);
  Write(dir_ / "short", "too short");
  EXPECT_NE(run("encrypt --key resource --stride 1 " + (dir_ / "short").string() + " " + back + " 2>/dev/null"), 0);
}

}  // namespace
}  // namespace zolvex::encryption
