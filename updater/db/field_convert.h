// The value rules of the data-access layer that need no driver: how a field
// reads as a 32-bit integer, and how the driver's diagnostics become one
// message. Kept apart from the ODBC code so that they can be tested alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"
#include "variant.h"

// StrToInt of the run-time library: leading blanks, an optional sign, decimal
// digits or a hexadecimal number ("$1F", "0x1F", "x1F"), nothing after it.
// Hexadecimal values up to $FFFFFFFF are taken as their 32-bit pattern.
// Raises EVariantTypeCastError "'%s' is not a valid integer value".
int32_t StrToInt32(TextView text);

// A field's value as AsInteger gives it: 0 for Null; an integer of any width
// keeps its low 32 bits (as the class library's 64-bit field does, so a
// BIGINT holding 4294967295 reads as -1); a float is rounded half to even
// and then treated like an integer, and one outside the 64-bit range, or
// NaN, raises EDatabaseError "Invalid floating point operation"; a text goes
// through StrToInt32. Bytes raise EDatabaseError
// "Cannot access field '<field>' as type Integer".
int32_t VariantToInt32(const Variant& value, TextView fieldName);

// One diagnostic record of the driver.
struct DiagRecord {
  Text state;      // five-character SQLSTATE
  int32_t native;  // the server's error number; 0 for the driver's own records
  Text message;
};

// The message of a failed call: the records' texts, the server's own first,
// the driver's generic "General error" records last, duplicates dropped,
// joined by CR LF. Any occurrence of `secret` is masked, so that a driver that
// echoes a login never shows the password. `fallback` is used when there is
// no record at all.
Text JoinDiagnostics(std::vector<DiagRecord> records, TextView secret, TextView fallback);

// Appends a connection-string attribute value that may hold any character:
// braced, with every "}" doubled. Appends in place so that a caller holding a
// secret can reserve the buffer once and wipe it afterwards.
void AppendBraced(Text& out, TextView value);
