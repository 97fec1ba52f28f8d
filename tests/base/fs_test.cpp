#include "base/fs.h"

#include <gtest/gtest.h>

#include <system_error>

namespace base {
namespace {

// The kind of a file-system error comes from the system's code; the text stays the system's.
TEST(PathError, KindComesFromTheCode) {
  struct Case {
    std::errc code;
    const Error* kind;  // nullptr: none of the kinds
  };
  const Case cases[] = {
      {std::errc::permission_denied, &ErrPermission},
      {std::errc::no_space_on_device, &ErrNoSpace},
      {std::errc::text_file_busy, &ErrFileInUse},
      {std::errc::device_or_resource_busy, &ErrFileInUse},
      {std::errc::no_such_file_or_directory, nullptr},
      {std::errc::operation_not_permitted, nullptr},
  };
  for (const auto& c : cases) {
    const std::error_code ec = std::make_error_code(c.code);
    SCOPED_TRACE(ec.message());
    Error err = PathError("open", std::filesystem::path("dir") / "a.txt", ec);
    EXPECT_EQ(err.text(), "open " + PathToUtf8(std::filesystem::path("dir") / "a.txt") + ": " +
                              SystemReason(ec));
    for (const Error* kind : {&ErrPermission, &ErrNoSpace, &ErrFileInUse}) {
      EXPECT_EQ(Is(err, *kind), kind == c.kind) << kind->text();
    }
    // Wrapping further keeps the kind.
    if (c.kind != nullptr) {
      EXPECT_TRUE(Is(Wrapf(err, "не удалось: {}", err), *c.kind));
    }
  }
}

}  // namespace
}  // namespace base
