/*
 * Wraps errors in layers and checks that the text grows outward while Is still finds each cause by
 * identity, then checks that Result yields either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error errSentinel = Error::New("sentinel");

TEST(Error, WrapKeepsTextAndIdentityOfTheCause) {
  // The cause goes in twice: as the link Is follows, and as a format argument, because the text
  // holds only what the format prints.
  Error inner = Wrapf(errSentinel, "read {}: {}", "a.txt", errSentinel);
  Error outer = Wrapf(inner, "manifest {}: {}", "m.json", inner);
  EXPECT_EQ(outer.text(), "manifest m.json: read a.txt: sentinel");
  EXPECT_TRUE(Is(outer, errSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // Same words, different error.
  EXPECT_FALSE(Is(outer, Error::New("sentinel")));
  EXPECT_FALSE(Is(outer, Error()));
  EXPECT_FALSE(Is(Error(), errSentinel));
}

TEST(Error, ContextErrorsAreRecognisedThroughWrapping) {
  EXPECT_TRUE(IsContextError(Wrapf(ErrCanceled, "fetch: {}", ErrCanceled)));
  EXPECT_TRUE(IsContextError(ErrDeadlineExceeded));
  // The words equal ErrCanceled's text, yet a newly made error has no link to it.
  EXPECT_FALSE(IsContextError(Errorf("context canceled")));
  EXPECT_EQ(ErrCanceled.text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.text(), "context deadline exceeded");
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good = std::string("x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "x");
  EXPECT_TRUE(good.error().ok());
  Result<std::string> bad = Errorf("broken {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "broken 1");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace base
