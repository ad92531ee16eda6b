#include "base/strings.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Strings, FoldedComparisonsIgnoreOnlyASCIICase) {
  EXPECT_TRUE(strings::EqualFold("HTTPS://", "https://"));
  EXPECT_FALSE(strings::EqualFold("off", "of"));
  EXPECT_FALSE(strings::EqualFold("\xC3\x84", "\xC3\xA4"));  // Ä, ä: only ASCII letters fold
  EXPECT_FALSE(strings::EqualFold("[", "{"));                 // 0x5B and 0x7B differ by the case bit
  EXPECT_TRUE(strings::HasPrefixFold("Location: /x", "location:"));
  EXPECT_FALSE(strings::HasPrefixFold("Locat", "location:"));
}

}  // namespace
}  // namespace varnel
