/*
 * Builds immutable, shared chains of errors and searches them by identity, so a sentinel is still
 * found under several layers of added text.
 */
#include "base/error.h"

namespace base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause.rep_)}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  if (target.ok()) return false;
  // Starts with err itself and follows the causes; the ok Error that cause() returns at the
  // innermost link ends the loop.
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

bool IsContextError(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

}  // namespace base
