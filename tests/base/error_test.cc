/*
 * Checks how Error composes. Wrap puts a context and ": " before the inner message and keeps the
 * inner kind. Join puts each non-empty error on its own line, in order. Wrapping an ok error, or
 * joining only ok errors, gives an ok error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Error, WrapChainsMessagesAndKinds) {
  Error base = Error::New(ErrorKind::kTimeout, "i/o timeout");
  Error wrapped = Error::Wrap("failed to write data to printer", base);
  EXPECT_EQ(wrapped.message(), "failed to write data to printer: i/o timeout");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kClosed));
  // The wrap itself adds no kind.
  EXPECT_FALSE(wrapped.Is(ErrorKind::kOther));
  EXPECT_TRUE(Error::Wrap("x", Error()).ok());
}

TEST(Error, JoinKeepsOrderOneLineEachAndFindsKinds) {
  // The empty Error() in the middle is dropped, so two lines remain, and the kind inside the
  // wrapped third error is still found.
  Error joined = Error::Join({Error::New("chat_id 222: a"), Error(),
                              Error::Wrap("chat_id 111", Error::New(ErrorKind::kClosed, "b"))});
  EXPECT_EQ(joined.message(), "chat_id 222: a\nchat_id 111: b");
  EXPECT_TRUE(joined.Is(ErrorKind::kClosed));
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
}

}  // namespace
}  // namespace varnel
