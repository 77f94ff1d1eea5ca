// The errors that the update road lets through to the application's default
// handler, which shows Message() in an error box. The class names follow the
// run-time library whose behaviour the updaters keep; only the text matters to
// the user.
#pragma once
#include <stdexcept>
#include <string>

#include "text.h"

class Exception : public std::exception {
 public:
  explicit Exception(Text message) : message_(std::move(message)), utf8_(ToUtf8(message_)) {}
  const Text& Message() const { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  Text message_;
  std::string utf8_;
};

#define UPDATER_EXCEPTION(Name) \
  class Name : public Exception { \
   public: \
    using Exception::Exception; \
  }

UPDATER_EXCEPTION(EDatabaseError);         // data-access layer, server and driver errors
UPDATER_EXCEPTION(EFCreateError);          // a file that cannot be created
UPDATER_EXCEPTION(EFOpenError);            // a file that cannot be opened
UPDATER_EXCEPTION(EInOutError);            // a failing close
UPDATER_EXCEPTION(EInvalidCast);           // a field that is not a blob field
UPDATER_EXCEPTION(EVariantTypeCastError);  // a value that cannot be converted
UPDATER_EXCEPTION(EZipError);              // the archiver's errors
UPDATER_EXCEPTION(EUpdateError);           // the road's own checks on what it installs

#undef UPDATER_EXCEPTION

// The text of the error box: the message, with "." appended when its last
// character's code is above that of ".".
Text ErrorBoxText(TextView message);
