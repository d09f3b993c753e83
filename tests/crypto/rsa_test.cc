#include "bootstrap/crypto/rsa.h"

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>


namespace bootstrap::crypto {
namespace {

using KeyPair = std::pair<std::string, std::string>;

const KeyPair& mine() {
  static const KeyPair pair = Rsa::generate_key_pair();
  return pair;
}

const KeyPair& other() {
  static const KeyPair pair = Rsa::generate_key_pair();
  return pair;
}

// Expects statement to throw RsaError whose message contains every one of
// the given fragments.
template <typename F>
void expect_rsa_error(F&& statement, const std::vector<std::string>& fragments) {
  try {
    statement();
    ADD_FAILURE() << "no RsaError thrown";
  } catch (const RsaError& e) {
    for (const std::string& fragment : fragments) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos)
          << "\"" << e.what() << "\" lacks \"" << fragment << "\"";
    }
  }
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RsaKeyPairTest, GivesPkcs1PrivateAndSpkiPublicPemInShortLines) {
  const auto& [private_pem, public_pem] = mine();
  EXPECT_EQ(private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(private_pem.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_TRUE(public_pem.ends_with("\n-----END PUBLIC KEY-----\n"));
  for (const std::string& pem : {private_pem, public_pem}) {
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 64u) << line;
  }
  EXPECT_NE(mine().first, other().first);
  EXPECT_NE(mine().second, other().second);
}

TEST(RsaEncryptTest, RoundTripsEmptyNonAsciiAndLimitSizedMessages) {
  const std::string two_byte_limit = repeat("\xC3\xA9", 107);  // "é" x 107 = 214 bytes
  for (const std::string& msg : {std::string(), std::string("Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x99\x82"),
                                std::string(214, 'a'), two_byte_limit}) {
    const std::string encrypted = Rsa::encrypt(msg, mine().second);
    EXPECT_EQ(encrypted.size(), 344u);
    EXPECT_TRUE(encrypted.ends_with("=="));
    EXPECT_EQ(Rsa::decrypt(encrypted, mine().first), msg);
  }
}

TEST(RsaEncryptTest, RefusesMessagesOverTheLimitOrNotUtf8) {
  expect_rsa_error([] { Rsa::encrypt(std::string(215, 'a'), mine().second); },
                   {"encrypt", "215", "214"});
  expect_rsa_error([] { Rsa::encrypt(repeat("\xC3\xA9", 107) + "!", mine().second); },
                   {"215", "214"});
  expect_rsa_error([] { Rsa::encrypt("ab\xFF", mine().second); }, {"encrypt", "utf-8"});
}

TEST(RsaEncryptTest, EncryptionsDifferAndBothDecrypt) {
  const std::string first = Rsa::encrypt("same message", mine().second);
  const std::string second = Rsa::encrypt("same message", mine().second);
  EXPECT_NE(first, second);
  EXPECT_EQ(Rsa::decrypt(first, mine().first), "same message");
  EXPECT_EQ(Rsa::decrypt(second, mine().first), "same message");
  // The public half of a private key text serves as well.
  EXPECT_EQ(Rsa::decrypt(Rsa::encrypt("via private", mine().first), mine().first), "via private");
}

TEST(RsaEncryptTest, DecryptSkipsLineBreaksInCiphertext) {
  const std::string encrypted = Rsa::encrypt("wrapped", mine().second);
  std::string wrapped;
  for (std::size_t i = 0; i < encrypted.size(); i += 64) wrapped += encrypted.substr(i, 64) + "\r\n ";
  EXPECT_EQ(Rsa::decrypt(wrapped, mine().first), "wrapped");
}

TEST(RsaEncryptTest, DecryptRefusesMalformedOrForeignCiphertexts) {
  const std::string encrypted = Rsa::encrypt("secret", mine().second);
  const std::string& key = mine().first;
  expect_rsa_error([&] { Rsa::decrypt(encrypted.substr(0, 343), key); }, {"decrypt", "malformed"});
  expect_rsa_error([&] { Rsa::decrypt(encrypted.substr(0, 342) + "=A", key); }, {"malformed"});
  expect_rsa_error([&] { Rsa::decrypt("not Base64!", key); }, {"malformed"});
  expect_rsa_error([&] { Rsa::decrypt(encrypted.substr(0, 340), key); }, {"255 bytes", "256"});
  expect_rsa_error([&] { Rsa::decrypt("", key); }, {"0 bytes"});
  std::string altered = encrypted;
  altered[100] = altered[100] == 'A' ? 'B' : 'A';
  expect_rsa_error([&] { Rsa::decrypt(altered, key); }, {"not made for this key or was altered"});
  expect_rsa_error([&] { Rsa::decrypt(Rsa::encrypt("secret", other().second), key); },
                   {"not made for this key"});
}

TEST(RsaKeyUseTest, RefusesPublicKeysForPrivateOperationsAndUnreadableKeys) {
  const std::string encrypted = Rsa::encrypt("x", mine().second);
  expect_rsa_error([&] { Rsa::decrypt(encrypted, mine().second); }, {"decrypt", "private key is needed"});
  expect_rsa_error([] { Rsa::sign("x", mine().second); }, {"sign", "private key is needed"});

  const std::string cut_pem = mine().second.substr(0, mine().second.size() / 2);
  for (const std::string& bad_key : {std::string("not a key"), std::string(), cut_pem}) {
    expect_rsa_error([&] { Rsa::encrypt("x", bad_key); }, {"encrypt", "cannot read"});
    expect_rsa_error([&] { Rsa::decrypt(encrypted, bad_key); }, {"decrypt", "cannot read"});
    expect_rsa_error([&] { Rsa::sign("x", bad_key); }, {"sign", "cannot read"});
    expect_rsa_error([&] { Rsa::verify("x", "AAAA", bad_key); }, {"verify", "cannot read"});
  }
}

TEST(RsaSignTest, SignaturesAreDeterministicAndVerify) {
  const std::string signature = Rsa::sign("pay 10 to bob", mine().first);
  EXPECT_EQ(Rsa::sign("pay 10 to bob", mine().first), signature);
  EXPECT_EQ(signature.size(), 344u);
  EXPECT_TRUE(signature.ends_with("=="));
  EXPECT_TRUE(Rsa::verify("pay 10 to bob", signature, mine().second));
  EXPECT_TRUE(Rsa::verify("pay 10 to bob", signature, mine().first));
  EXPECT_TRUE(Rsa::verify("pay 10 to bob", signature.substr(0, 100) + "\n" + signature.substr(100),
                          mine().second));
  EXPECT_TRUE(Rsa::verify("", Rsa::sign("", mine().first), mine().second));
}

TEST(RsaSignTest, VerifyAnswersFalseForEveryBadSignature) {
  const std::string msg = "pay 10 to bob";
  const std::string signature = Rsa::sign(msg, mine().first);
  const std::string& key = mine().second;
  EXPECT_FALSE(Rsa::verify("pay 90 to bob", signature, key));
  EXPECT_FALSE(Rsa::verify(msg, Rsa::sign(msg, other().first), key));
  EXPECT_FALSE(Rsa::verify(msg, signature, other().second));
  EXPECT_FALSE(Rsa::verify(msg, "%%% not base64 %%%", key));
  EXPECT_FALSE(Rsa::verify(msg, signature.substr(0, 340), key));  // valid Base64, 255 bytes
  EXPECT_FALSE(Rsa::verify(msg, signature.substr(0, 343), key));  // bad padding
  EXPECT_FALSE(Rsa::verify(msg, signature + "AAAA", key));        // 259 bytes
  EXPECT_FALSE(Rsa::verify(msg, "", key));
  std::string flipped = signature;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Rsa::verify(msg, flipped, key));
}

TEST(RsaConcurrencyTest, OperationsRunOnSeveralThreadsAtOnce) {
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        const std::string msg = "thread " + std::to_string(t) + " round " + std::to_string(i);
        if (Rsa::decrypt(Rsa::encrypt(msg, mine().second), mine().first) != msg) ++failures;
        if (!Rsa::verify(msg, Rsa::sign(msg, mine().first), mine().second)) ++failures;
        if (Rsa::verify(msg + "?", Rsa::sign(msg, mine().first), mine().second)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
}

// Interoperability with the openssl command-line program. Each test works in
// its own temporary directory, removed afterwards.
class OpensslInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "rsa_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (run("openssl version").first != 0) GTEST_SKIP() << "the openssl program is not available";
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs command through the shell in the temporary directory; returns its
  // exit status and its standard output and error together.
  std::pair<int, std::string> run(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  }

  // Like run, but fails the test when the command does not succeed.
  std::string must_run(const std::string& command) const {
    const auto [status, output] = run(command);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
  }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }

  std::string read(const std::string& name) const {
    std::string bytes(std::filesystem::file_size(dir_ / name), '\0');
    std::ifstream(dir_ / name, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Writes an openssl-generated RSA key of the given size as PKCS#8 "key.pem",
  // traditional "key.rsa.pem", SPKI "pub.pem" and PKCS#1 "pub.rsa.pem".
  void make_openssl_key(int bits) const {
    must_run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
             " -out key.pem");
    must_run("openssl rsa -in key.pem -traditional -out key.rsa.pem");
    must_run("openssl pkey -in key.pem -pubout -out pub.pem");
    must_run("openssl rsa -in key.pem -RSAPublicKey_out -out pub.rsa.pem");
  }

  // Encrypts plain.bin with openssl under pub.pem; returns Base64 text.
  std::string openssl_encrypt() const {
    must_run("openssl pkeyutl -encrypt -pubin -inkey pub.pem " + kOaep + " -in plain.bin -out ct.bin");
    return must_run("openssl base64 -A -in ct.bin");
  }

  inline static const std::string kOaep =
      "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";
  std::filesystem::path dir_;
};

TEST_F(OpensslInteropTest, OpensslReadsGeneratedKeys) {
  write("mine.pem", mine().first);
  write("mine.pub.pem", mine().second);
  EXPECT_NE(must_run("openssl rsa -in mine.pem -check -noout").find("RSA key ok"), std::string::npos);
  const std::string text = must_run("openssl rsa -in mine.pem -text -noout");
  EXPECT_NE(text.find("Private-Key: (2048 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos) << text;
  // The public text is exactly what openssl derives from the private one.
  EXPECT_EQ(must_run("openssl pkey -in mine.pem -pubout"), mine().second);
  must_run("openssl pkey -pubin -in mine.pub.pem -noout");
}

TEST_F(OpensslInteropTest, OpensslDecryptsAndVerifiesOurOutput) {
  const std::string msg = "hello from the helper \xE2\x9C\x93";
  write("mine.pem", mine().first);
  write("mine.pub.pem", mine().second);
  write("msg.txt", msg);
  write("ct.b64", Rsa::encrypt(msg, mine().second));
  must_run("openssl base64 -d -A -in ct.b64 -out ct.bin");
  EXPECT_EQ(must_run("openssl pkeyutl -decrypt -inkey mine.pem " + kOaep + " -in ct.bin"), msg);

  write("sig.b64", Rsa::sign(msg, mine().first));
  must_run("openssl base64 -d -A -in sig.b64 -out sig.bin");
  EXPECT_NE(must_run("openssl dgst -sha256 -verify mine.pub.pem -signature sig.bin msg.txt")
                .find("Verified OK"),
            std::string::npos);
}

TEST_F(OpensslInteropTest, AcceptsOpensslKeysCiphertextsAndSignatures) {
  make_openssl_key(2048);
  const std::string msg = "from openssl \xC3\xA5";
  write("plain.bin", msg);
  const std::string encrypted = openssl_encrypt();
  write("msg.txt", msg);
  must_run("openssl dgst -sha256 -sign key.pem -out sig.bin msg.txt");
  const std::string signature = must_run("openssl base64 -A -in sig.bin");

  for (const char* private_name : {"key.pem", "key.rsa.pem"}) {
    EXPECT_EQ(Rsa::decrypt(encrypted, read(private_name)), msg) << private_name;
    // Same key, same message: our signature equals openssl's byte for byte.
    EXPECT_EQ(Rsa::sign(msg, read(private_name)), signature) << private_name;
  }
  for (const char* public_name : {"pub.pem", "pub.rsa.pem"}) {
    EXPECT_TRUE(Rsa::verify(msg, signature, read(public_name))) << public_name;
    EXPECT_FALSE(Rsa::verify(msg + ".", signature, read(public_name))) << public_name;
    EXPECT_EQ(Rsa::decrypt(Rsa::encrypt(msg, read(public_name)), read("key.pem")), msg);
  }
  EXPECT_FALSE(Rsa::verify(msg, signature, mine().second));
}

TEST_F(OpensslInteropTest, MessageLimitFollowsTheKeySize) {
  make_openssl_key(1024);  // 128-byte modulus: 128 - 2 * 20 - 2 = 86 bytes
  const std::string encrypted = Rsa::encrypt(std::string(86, 'm'), read("pub.pem"));
  EXPECT_EQ(encrypted.size(), 172u);
  EXPECT_EQ(Rsa::decrypt(encrypted, read("key.pem")), std::string(86, 'm'));
  expect_rsa_error([&] { Rsa::encrypt(std::string(87, 'm'), read("pub.pem")); },
                   {"87", "86", "1024-bit"});
  expect_rsa_error([&] { Rsa::decrypt(encrypted, mine().first); }, {"128 bytes", "256"});
}

TEST_F(OpensslInteropTest, RefusesNonRsaAndEncryptedKeys) {
  must_run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
  must_run("openssl pkey -in ec.pem -pubout -out ec.pub.pem");
  must_run("openssl genpkey -algorithm ED25519 -out ed.pem");
  for (const char* name : {"ec.pem", "ec.pub.pem", "ed.pem"}) {
    const std::string key = read(name);
    expect_rsa_error([&] { Rsa::encrypt("x", key); }, {"encrypt", "not RSA"});
    expect_rsa_error([&] { Rsa::verify("x", "AAAA", key); }, {"verify", "not RSA"});
  }
  expect_rsa_error([&] { Rsa::sign("x", read("ec.pem")); }, {"sign", "EC, not RSA"});
  expect_rsa_error([&] { Rsa::decrypt("AAAA", read("ed.pem")); }, {"decrypt", "ED25519, not RSA"});

  // An encrypted private key is refused without asking for a pass phrase.
  write("mine.pem", mine().first);
  must_run("openssl pkcs8 -topk8 -in mine.pem -passout pass:secret -out locked.pem");
  expect_rsa_error([&] { Rsa::sign("x", read("locked.pem")); }, {"sign", "cannot read"});
}

TEST_F(OpensslInteropTest, DecryptRefusesPlaintextThatIsNotUtf8) {
  write("pub.pem", mine().second);
  for (const std::string& raw : {std::string("\xFF\xFE"), std::string("ok\xC0\x80"),
                                std::string("\xED\xA0\x80")}) {
    write("plain.bin", raw);
    const std::string encrypted = openssl_encrypt();
    expect_rsa_error([&] { Rsa::decrypt(encrypted, mine().first); }, {"decrypt", "not valid utf-8"});
  }
}

}  // namespace
}  // namespace bootstrap::crypto
