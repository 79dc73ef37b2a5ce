/*
 * Checks the token functions against fixture vectors, hand-altered tokens and Python's
 * cryptography package. Small helpers turn fixture fields into arguments: a date becomes epoch
 * seconds and a list becomes an IV. Stamp and clock of the vector checks both come from those
 * dates, so their results do not depend on when the test runs. Tokens made with a fixed stamp and
 * IV are compared as text; those made with the current time differ on each call and are checked by
 * opening them. The tables of bad tokens compare error texts, so a refusal by the wrong check also
 * fails.
 */
#include "tolvo/core/util/token.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "tolvo/core/util/base64.h"
#include "tolvo/core/util/json.h"

namespace tolvo::core {
namespace {

// A file that cannot be opened is recorded as a failure with its name, but EXPECT does not stop
// the function, so the parse still runs on the failed stream.
Json load_vectors(const std::string& name) {
  std::ifstream in(std::string(TOLVO_FIXTURES_DIR) + "/tokens/" + name);
  EXPECT_TRUE(in) << name;
  return Json::parse(in);
}

// "1985-10-26T01:20:01-07:00" -> seconds since the epoch.
int64_t parse_time(const std::string& text) {
  std::tm tm{};
  int offset_h = 0, offset_m = 0;
  char sign = '+';
  int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &tm.tm_year, &tm.tm_mon,
                      &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &offset_h,
                      &offset_m);
  // All nine fields must be read: a time ending in "Z" instead of a numeric offset would give 7
  // and be reported.
  EXPECT_EQ(n, 9) << text;
  // struct tm counts years from 1900 and months from 0, so 1985-10 becomes 85 and 9.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Local time is UTC plus the offset, so the offset is taken away: -07:00 gives -25200, and
  // 01:20:01 becomes 08:20:01 UTC. timegm reads the fields as UTC whatever the machine's time
  // zone.
  int64_t offset = (offset_h * 3600 + offset_m * 60) * (sign == '-' ? -1 : 1);
  return int64_t(timegm(&tm)) - offset;
}

// Takes the first 16 numbers of the list; at() throws when there are fewer.
std::array<uint8_t, 16> iv_of(const Json& list) {
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = list.at(i).get<uint8_t>();
  return iv;
}

TokenTtl ttl_of(const Json& vector) {
  return TokenTtl{vector.at("ttl_sec").get<int64_t>(), parse_time(vector.at("now"))};
}

// Decoded token bytes, changed by `edit`, optionally re-signed with the key's signing half, and
// encoded again.
template <class Edit>
std::string altered(const std::string& token, const std::string& key, bool resign, Edit edit) {
  // Dereferenced without a check, so callers must pass a token, and with `resign` a key, that
  // decodes.
  std::string raw = *base64_urlsafe_decode(token);
  edit(raw);
  if (resign) {
    std::string k = *base64_urlsafe_decode(key);
    unsigned int length = 0;
    uint8_t mac[32];
    // The MAC is computed after the edit and over the new length less the 32 bytes of the old MAC,
    // so a token that lost bytes still gets a matching one. The edit must leave at least 32 bytes,
    // or the subtraction wraps.
    HMAC(EVP_sha256(), k.data(), 16, reinterpret_cast<const uint8_t*>(raw.data()),
         raw.size() - 32, mac, &length);
    raw.replace(raw.size() - 32, 32, reinterpret_cast<const char*>(mac), 32);
  }
  return base64_urlsafe_encode(raw);
}

TEST(Token, PublishedVectors) {
  for (const Json& v : load_vectors("generate.json")) {
    // With stamp and IV given, nothing in the token is random, so it can be compared character by
    // character.
    TokenResult made = make_token(v.at("secret").get<std::string>(), v.at("src").get<std::string>(),
                                  uint64_t(parse_time(v.at("now"))), iv_of(v.at("iv")));
    ASSERT_TRUE(made) << made.error;
    EXPECT_EQ(*made.value, v.at("token").get<std::string>());
  }
  for (const Json& v : load_vectors("verify.json")) {
    TokenResult opened =
        open_token(v.at("secret").get<std::string>(), v.at("token").get<std::string>(), ttl_of(v));
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(*opened.value, v.at("src").get<std::string>());
  }
  // Each invalid vector must fail for its own reason, not an earlier accidental one.
  const std::map<std::string, std::string> reasons = {
      {"incorrect mac", "token signature does not match"},
      {"too short", "token is too short"},
      {"invalid base64", "token is not URL-safe base64"},
      {"payload size not multiple of block size", "token payload is not a whole number of blocks"},
      {"payload padding error", "token payload padding is invalid"},
      {"far-future TS (unacceptable clock skew)", "token time stamp lies too far in the future"},
      {"expired TTL", "token has expired"},
      {"incorrect IV (causes padding error)", "token payload padding is invalid"},
  };
  for (const Json& v : load_vectors("invalid.json")) {
    const std::string desc = v.at("desc");
    TokenResult opened =
        open_token(v.at("secret").get<std::string>(), v.at("token").get<std::string>(), ttl_of(v));
    EXPECT_FALSE(opened) << desc;
    // ASSERT ends the test at a description the map lacks, because reasons.at() below would throw
    // on it.
    ASSERT_TRUE(reasons.count(desc)) << "new vector: " << desc;
    EXPECT_EQ(opened.error, reasons.at(desc)) << desc;
  }
}

TEST(Token, TimeToLiveBoundsAndNoLimitByDefault) {
  const Json v = load_vectors("generate.json").at(0);
  const std::string key = v.at("secret"), token = v.at("token");
  const int64_t stamp = parse_time(v.at("now"));
  // Made in 1985: opens without a time-to-live, as the system's tokens do.
  EXPECT_EQ(open_token(key, token).value, "hello");
  TokenResult ancient = make_token(key, "x", 0, iv_of(v.at("iv")));
  EXPECT_EQ(open_token(key, *ancient.value).value, "x");

  // Both limits are inclusive. With a life of 60 seconds, a token aged exactly 60 opens and one
  // aged 61 has expired; a stamp 60 seconds ahead of `now` opens and one 61 ahead is refused.
  EXPECT_TRUE(open_token(key, token, TokenTtl{60, stamp + 60}));
  EXPECT_EQ(open_token(key, token, TokenTtl{60, stamp + 61}).error, "token has expired");
  EXPECT_TRUE(open_token(key, token, TokenTtl{60, stamp - 60}));
  EXPECT_EQ(open_token(key, token, TokenTtl{60, stamp - 61}).error,
            "token time stamp lies too far in the future");
  // A stamp at the end of the 64-bit range neither overflows nor opens under a time-to-live.
  TokenResult far = make_token(key, "x", UINT64_MAX, iv_of(v.at("iv")));
  // Read as a signed number the stamp would be -1, one second before `now` = 0, and would pass
  // under the longest possible life.
  EXPECT_FALSE(open_token(key, *far.value, TokenTtl{INT64_MAX, 0}));
  EXPECT_TRUE(open_token(key, *far.value));
}

TEST(Token, RefusesAlteredAndMalformedTokens) {
  const Json v = load_vectors("generate.json").at(0);
  const std::string key = v.at("secret"), token = v.at("token");
  // A well-formed key, so the "wrong key" case gets past the key check and fails at the signature.
  const std::string other_key = derive_token_key("another engine");
  struct Case {
    std::string name;
    std::string key;
    std::string token;
    std::string error;
  };
  // The token holds "hello", one cipher block, so it decodes to 73 bytes: version at 0, stamp at
  // 1, IV at 9, ciphertext at 25 to 40, MAC at 41 to 72. Byte 30 therefore lies in the ciphertext,
  // erasing byte 26 leaves 15 bytes of it, and erasing 16 from 25 leaves none. Re-signed cases
  // carry a valid MAC, so the signature cannot be what refuses them. A 31-byte key also encodes to
  // 44 characters, so only its decoded length gives it away.
  const std::vector<Case> cases = {
      {"flipped MAC byte", key,
       altered(token, key, false, [](std::string& r) { r[r.size() - 5] ^= 1; }),
       "token signature does not match"},
      {"flipped ciphertext byte, re-signed", key,
       altered(token, key, true, [](std::string& r) { r[30] ^= 0x40; }),
       "token payload padding is invalid"},
      {"wrong version, re-signed", key,
       altered(token, key, true, [](std::string& r) { r[0] = char(0x81); }),
       "token version is not 0x80"},
      {"ciphertext not whole blocks, re-signed", key,
       altered(token, key, true, [](std::string& r) { r.erase(26, 1); }),
       "token payload is not a whole number of blocks"},
      {"no ciphertext, re-signed", key,
       altered(token, key, true, [](std::string& r) { r.erase(25, 16); }),
       "token payload is not a whole number of blocks"},
      {"short token", key, token.substr(0, 40), "token is too short"},
      {"empty token", key, "", "token is too short"},
      {"not base64", key, token.substr(0, token.size() - 4) + "!!!=", "token is not URL-safe base64"},
      {"standard alphabet", key, "gAAA+AAA", "token is not URL-safe base64"},
      {"wrong key", other_key, token, "token signature does not match"},
      {"key of 31 bytes", base64_urlsafe_encode(std::string(31, 'k')), token,
       "token key is not 32 bytes of URL-safe base64"},
      {"key not base64", "not a key", token, "token key is not 32 bytes of URL-safe base64"},
  };
  for (const Case& c : cases) {
    TokenResult opened = open_token(c.key, c.token);
    EXPECT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error, c.error) << c.name;
  }
  // Making a token checks the key as opening one does.
  EXPECT_EQ(make_token("short", "x").error, "token key is not 32 bytes of URL-safe base64");
}

TEST(Token, FreshIvAndRoundTrips) {
  const std::string key = derive_token_key("3f2a0c1b9d8e4f5a6b7c8d9e0f1a2b3c");
  // The lengths cover the padding cases: empty and exactly 16 bytes each gain a full block of
  // padding, the others a partial one. The text with a leading NUL and bytes that are not UTF-8
  // must come back unchanged.
  for (const std::string& plaintext :
       {std::string(), std::string("{\"a\":1}"), std::string(16, 'x'),
        std::string("\0\xff\x80 K\xc3\xa4rnten", 13), std::string(1000, 'z')}) {
    TokenResult a = make_token(key, plaintext);
    TokenResult b = make_token(key, plaintext);
    ASSERT_TRUE(a && b) << a.error << b.error;
    EXPECT_NE(*a.value, *b.value);  // fresh IV each time
    EXPECT_EQ(open_token(key, *a.value).value, plaintext);
    // The stamp is the current time: it opens under a tight time-to-live.
    EXPECT_TRUE(open_token(key, *a.value, TokenTtl{5, token_now()}));
    // Padded base64 comes in groups of four characters.
    EXPECT_EQ(a.value->size() % 4, 0u);
    EXPECT_EQ(a.value->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
  }
}

TEST(Token, DerivedKey) {
  // The digest of no bytes; its "-_" also shows that the URL-safe alphabet is used.
  EXPECT_EQ(derive_token_key(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(derive_token_key("abc").size(), 44u);
  EXPECT_NE(derive_token_key("abc"), derive_token_key("abd"));
}

// Runs Debian's python3 with the cryptography package; returns its standard output, trimmed.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  // Arguments are base64, hex or plain words: single quotes are safe around them.
  std::string command = "/usr/bin/python3 -c '" + script + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  // Error output joins standard output, so a Python traceback ends up in the returned text and in
  // the failure message.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the exit status, so a failed script returns marked text that matches no expected
  // value.
  int status = pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (status != 0) return "python failed: " + out;
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive; a negative value would index before `digits`.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Token, CrossCheckWithPythonCryptography) {
  // The umlaut makes both sides hash UTF-8 bytes beyond ASCII.
  const std::string id = "Kärnten engine 7";
  const std::string key = derive_token_key(id);
  EXPECT_EQ(run_python("import sys, hashlib, base64; "
                       "print(base64.urlsafe_b64encode(hashlib.sha256(sys.argv[1].encode()).digest())"
                       ".decode())",
                       {id}),
            key);

  const std::string plaintext = "{\"task_db\":{\"name\":\"tolvo_database.db\",\"collection\":"
                                "\"tasks\"},\"dm_work_dir\":\"/w/d\xc3\xa4t\"}";
  TokenResult ours = make_token(key, plaintext);
  ASSERT_TRUE(ours) << ours.error;
  // Python prints the plaintext as hex, so its quotes and non-ASCII bytes do not depend on the
  // output encoding.
  EXPECT_EQ(run_python("import sys; from cryptography.fernet import Fernet; "
                       "print(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).hex())",
                       {key, *ours.value}),
            hex(plaintext));

  // The other direction: Python encrypts with its own stamp and IV. If the script fails, `theirs`
  // holds the error text, which the assertion below prints.
  std::string theirs =
      run_python("import sys; from cryptography.fernet import Fernet; "
                 "print(Fernet(sys.argv[1].encode()).encrypt(bytes.fromhex(sys.argv[2])).decode())",
                 {key, hex(plaintext)});
  TokenResult opened = open_token(key, theirs);
  ASSERT_TRUE(opened) << opened.error << " / " << theirs;
  EXPECT_EQ(*opened.value, plaintext);
}

TEST(Token, Sha256HexAndRandomHex) {
  // Published SHA-256 values.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  // A NUL inside the text must not end it: "a\0b" hashed only up to the NUL would equal "a".
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));

  std::optional<std::string> a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  // Asking for no bytes succeeds with an empty string; nullopt is kept for a failing source.
  EXPECT_EQ(random_hex(0), std::string());
}

}  // namespace
}  // namespace tolvo::core
