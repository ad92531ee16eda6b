/*
 * Checks the environment readers. env::Text gives its fallback when the variable is unset or empty
 * and otherwise returns the value unchanged. env::OnOff takes the default for unset or empty,
 * reads a fixed set of switch words in the letter cases tried, and refuses any other text with a
 * kInvalid error. ScopedEnv sets or unsets the variable for the length of each case.
 */
#include "base/env.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace varnel {
namespace {

using testsupport::ScopedEnv;

constexpr char kVar[] = "VARNEL_ENV_TEST_VALUE";

TEST(Env, TextFallsBackWhenUnsetOrEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Blanks are kept, not trimmed, so " x " comes back as it is; "off" is plain text to Text, not a
  // switch word.
  const Case cases[] = {{std::nullopt, "fb"}, {"", "fb"}, {" x ", " x "}, {"off", "off"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(env::Text(kVar, "fb"), c.want);
    // With no fallback given, unset and empty both read as the empty string.
    EXPECT_EQ(env::Text(kVar), c.value.value_or(""));
  }
}

TEST(Env, OnOffWords) {
  struct Case {
    std::optional<std::string> value;
    std::optional<bool> want;  // nullopt: refused
  };
  // Unset and empty take the default true; a leading blank, a near miss, a number other than 0 or
  // 1 and any other word are refused.
  const Case cases[] = {
      {std::nullopt, true}, {"", true},      {"on", true},         {"YES", true},        {"True", true},
      {"1", true},          {"off", false},  {"No", false},        {"FALSE", false},     {"0", false},
      {" on", std::nullopt}, {"2", std::nullopt}, {"onn", std::nullopt}, {"debug", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env(kVar, c.value);
    Result<bool> got = env::OnOff(kVar, true);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
      EXPECT_EQ(got.error().message(), "not on or off");
    }
  }
  // ParseOnOff has no default, so an empty word is refused rather than read as on.
  EXPECT_FALSE(env::ParseOnOff(""));
}

}  // namespace
}  // namespace varnel
