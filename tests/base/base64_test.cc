#include "base/base64.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64_for_test.h"

namespace varnel::base64 {
namespace {

std::string encode(const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// DecodeInto and the scalar decoder agree on `text`: both succeed with the
// same bytes after the same prefix, or both fail with the same message.
void expectSameAsScalar(const std::string& text) {
  const std::vector<uint8_t> prefix = {7, 8, 9};
  std::vector<uint8_t> got = prefix, want = prefix;
  Error gotErr = DecodeInto(text, got);
  Error wantErr = DecodeIntoScalarForTest(text, want);
  ASSERT_EQ(gotErr.ok(), wantErr.ok()) << gotErr.message() << " / " << wantErr.message();
  if (wantErr.ok()) {
    EXPECT_EQ(got, want);
  } else {
    EXPECT_EQ(gotErr.message(), wantErr.message());
  }
}

class Base64Vector : public testing::Test {
 protected:
  void SetUp() override {
    if (!VectorDecoderForTest()) GTEST_SKIP() << "no vector decoder on this processor";
  }
};

// Every byte value at every position of three 32-character blocks (the
// first, one in the middle, the one before the scalar tail): the vector
// steps accept exactly the alphabet and hand the rest to the scalar code,
// which reports the same offset.
TEST_F(Base64Vector, EveryByteAtEveryPositionMatchesScalar) {
  std::mt19937 rng(1);
  const std::string clean = encode(randomBytes(rng, 96 * 3 / 4 * 2));  // 192 characters
  for (size_t at = 0; at < clean.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string text = clean;
      text[at] = static_cast<char>(b);
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      expectSameAsScalar(text);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Random data of every length up to a few blocks, clean, wrapped at random
// widths with LF or CRLF, cut short, padded wrongly, or with one bad
// character: the same bytes or the same error as the scalar decoder, and
// clean text gives back the data.
TEST_F(Base64Vector, RandomTextsMatchScalar) {
  std::mt19937 rng(2);
  const std::string bad = "=*- \t\r\n\x80\xff";
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> data = randomBytes(rng, n);
    const std::string clean = encode(data);
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeInto(clean, out).ok());
    ASSERT_EQ(out, data);
    SCOPED_TRACE(clean);
    expectSameAsScalar(clean);

    const size_t width = 1 + rng() % 80;
    const std::string lineEnd = rng() % 2 ? "\n" : "\r\n";
    std::string wrapped;
    for (size_t i = 0; i < clean.size(); i += width) wrapped += clean.substr(i, width) + lineEnd;
    expectSameAsScalar(wrapped);
    if (!clean.empty()) {
      expectSameAsScalar(clean.substr(0, clean.size() - 1 - rng() % std::min<size_t>(clean.size(), 3)));
      expectSameAsScalar(clean + "=");
      std::string broken = wrapped;
      broken[rng() % broken.size()] = bad[rng() % bad.size()];
      expectSameAsScalar(broken);
    }
  }
}

}  // namespace
}  // namespace varnel::base64
