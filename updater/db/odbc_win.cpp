/*
 * Wraps the ODBC calls that need care: Handle owns one SQLHANDLE and frees it on Reset,
 * destruction or move-assignment. Check and Fail turn a handle's diagnostic records into an
 * EDatabaseError. DriverAttributes walks the driver manager's list of installed drivers.
 * ReadColumn loops SQLGetData and hands each chunk to a sink as it arrives. Each helper takes a
 * Handle that is already allocated and passes its raw handle to the driver manager.
 */
#include "odbc_win.h"

#include <algorithm>
#include <vector>

#include "errors.h"
#include "field_convert.h"

namespace odbc {

// A constructor that throws runs no destructor, so handle_ is nulled here to keep no half-set
// value.
Handle::Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
  SQLRETURN rc = SQLAllocHandle(type, parent, &handle_);
  if (!SQL_SUCCEEDED(rc)) {
    handle_ = SQL_NULL_HANDLE;
    throw EDatabaseError(u"Cannot allocate an ODBC handle");
  }
}

// Without the self-check, Reset would free the very handle that is then copied back. The move
// constructor calls this on default members, whose null handle makes its Reset free nothing.
Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Reset();
    type_ = other.type_;
    handle_ = other.handle_;
    other.handle_ = SQL_NULL_HANDLE;
  }
  return *this;
}

// SQLFreeHandle needs the type the handle was allocated with. Nulling afterwards makes a second
// Reset harmless.
void Handle::Reset() {
  if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  handle_ = SQL_NULL_HANDLE;
}

namespace {

// Copies unit by unit because SQLWCHAR and char16_t are distinct types. n counts UTF-16 units, not
// bytes.
Text FromSqlW(const SQLWCHAR* s, size_t n) {
  Text out(n, u'\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(s[i]);
  return out;
}

// Records are numbered from 1. The loop ends at the first call that does not succeed (SQL_NO_DATA
// once none remain) or after 64 records.
std::vector<DiagRecord> DiagRecords(const Handle& handle) {
  std::vector<DiagRecord> records;
  // A driver that keeps adding records must not keep us here.
  for (SQLSMALLINT i = 1; i <= 64; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> message(1024);
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle.type(), handle.get(), i, state, &native, message.data(),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    // A message longer than the buffer comes back as SQL_SUCCESS_WITH_INFO with its full length in
    // units. The buffer is grown by one for the terminator and the same record fetched again, e.g.
    // length 1500 gives 1501 units.
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      message.resize(static_cast<size_t>(length) + 1);
      rc = SQLGetDiagRecW(handle.type(), handle.get(), i, state, &native, message.data(),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    // Clamped because the length can be negative or still exceed the buffer. The last unit is kept
    // for the terminator.
    size_t n = length < 0 ? 0 : std::min(static_cast<size_t>(length), message.size() - 1);
    records.push_back({FromSqlW(state, 5), native, FromSqlW(message.data(), n)});
  }
  return records;
}

}  // namespace

void Fail(const Handle& handle, const char16_t* what, TextView secret) {
  throw EDatabaseError(JoinDiagnostics(DiagRecords(handle), secret, Text(what) + u" failed"));
}

void Check(SQLRETURN rc, const Handle& handle, const char16_t* what, TextView secret) {
  if (!SQL_SUCCEEDED(rc)) Fail(handle, what, secret);
}

// Starts at SQL_FETCH_FIRST and then steps with SQL_FETCH_NEXT. The description must equal name
// exactly, and a lookup that runs off the list or past 256 entries yields an empty text.
Text DriverAttributes(const Handle& env, TextView name) {
  std::vector<SQLWCHAR> description(256), attributes(4096);
  auto FromBuffer = [](const std::vector<SQLWCHAR>& buffer, SQLSMALLINT length) {
    return FromSqlW(buffer.data(), length < 0 ? 0 : std::min(static_cast<size_t>(length), buffer.size() - 1));
  };
  // A driver manager that keeps listing must not keep us here.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (int i = 0; i < 256; ++i, direction = SQL_FETCH_NEXT) {
    SQLSMALLINT descriptionLength = 0, attributesLength = 0;
    SQLRETURN rc = SQLDriversW(env.get(), direction, description.data(), static_cast<SQLSMALLINT>(description.size()),
                               &descriptionLength, attributes.data(), static_cast<SQLSMALLINT>(attributes.size()),
                               &attributesLength);
    if (!SQL_SUCCEEDED(rc)) break;
    if (FromBuffer(description, descriptionLength) == name) return FromBuffer(attributes, attributesLength);
  }
  return {};
}

bool ReadColumn(const Handle& stmt, SQLUSMALLINT column, SQLSMALLINT cType, char* buffer,
                size_t bufferSize, const ChunkSink& sink) {
  // Terminator width in bytes for each C type: 2 for wide text, 1 for narrow text, none for
  // binary.
  const SQLLEN terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
  // Whole UTF-16 units in every chunk.
  const SQLLEN capacity = static_cast<SQLLEN>(bufferSize & ~size_t{1});
  // For example, bufferSize 1<<20 with SQL_C_WCHAR gives capacity 1048576 and room 1048574. An odd
  // bufferSize of 4097 is cut to capacity 4096.
  const SQLLEN room = capacity - terminator;
  for (bool first = true;; first = false) {
    SQLLEN indicator = 0;
    SQLRETURN rc = SQLGetData(stmt.get(), column, cType, buffer, capacity, &indicator);
    // On the first call this means an earlier SQLGetData took the whole value. On a later call it
    // means the previous chunk was the last.
    if (rc == SQL_NO_DATA) {
      if (first) throw EDatabaseError(u"The column has been read already");
      return true;
    }
    Check(rc, stmt, u"SQLGetData");
    // NULL ends the read before the sink has been called.
    if (indicator == SQL_NULL_DATA) return false;
    // Truncated: the buffer is full and more follows. Otherwise the indicator
    // gives this last chunk's length, which must fit the buffer.
    bool more = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > room);
    // The indicator gives the bytes left before this call. With room 1048574 and a 3000000-byte
    // value, the indicator reads 3000000, then 1951426, then 902852; the first two are over room
    // and are handed on as full chunks, and the third is the last.
    if (!more && (indicator < 0 || indicator > room))
      throw EDatabaseError(u"The driver reported an impossible data length");
    // Only room bytes reach the sink, which drops the terminator the driver writes at the end of a
    // truncated chunk.
    sink(buffer, static_cast<size_t>(more ? room : indicator));
    if (!more) return true;
  }
}

}  // namespace odbc
