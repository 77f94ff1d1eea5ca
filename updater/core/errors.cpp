/*
 * Builds the error-box text by appending a period to the message when needed.
 */
#include "errors.h"

Text ErrorBoxText(TextView message) {
  Text text(message);
  // Characters such as '!', ')' and the double quote sit below '.' and get no dot; the empty check
  // guards back().
  if (!text.empty() && text.back() > u'.') text += u'.';
  return text;
}
