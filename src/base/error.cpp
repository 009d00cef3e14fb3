/*
 * Builds errors as shared immutable Reps and answers queries on them; the null error has no Rep.
 */
#include "base/error.h"

namespace vekplane::base {

namespace {
// Message and Cause return references, so the null error needs these shared values to refer to.
const std::string kEmpty;
const Error kNullError;
}  // namespace

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.rep_->cause = std::move(cause);
  return e;
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  std::string msg(prefix);
  msg += cause.Message();
  return Wrap(std::move(msg), std::move(cause));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

const Error& Error::Cause() const { return rep_ ? rep_->cause : kNullError; }

// Matches by Rep identity, not text: a copy of the sentinel shares its Rep and matches. A null
// target matches only the null error.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace vekplane::base
