// Thin helpers over the ODBC calls that the connection and the query make:
// one owner per handle, diagnostics turned into EDatabaseError, and a column
// read in chunks so that a long value never has to sit in memory whole.
#pragma once
#include <windows.h>
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <functional>

#include "text.h"

namespace odbc {

class Handle {
 public:
  Handle() = default;
  Handle(SQLSMALLINT type, SQLHANDLE parent);  // allocates; raises on failure
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept { *this = std::move(other); }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  void Reset();

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Raises EDatabaseError with the handle's diagnostic records unless rc is a
// success. `what` names the call for the rare failure that leaves no record;
// `secret` is masked in the message.
void Check(SQLRETURN rc, const Handle& handle, const char16_t* what, TextView secret = {});
[[noreturn]] void Fail(const Handle& handle, const char16_t* what, TextView secret = {});

// What the driver manager lists for the installed driver `name`: its
// "key=value" attributes, each ended by a NUL; empty when it lists no driver
// of that name.
Text DriverAttributes(const Handle& env, TextView name);

// Reads one column of the current row with SQLGetData, in chunks of the
// buffer's size, handing each chunk to `sink` as it comes. cType is
// SQL_C_BINARY, SQL_C_CHAR or SQL_C_WCHAR (terminators are not handed on).
// Returns false for NULL (the sink is not called).
using ChunkSink = std::function<void(const char* data, size_t size)>;
bool ReadColumn(const Handle& stmt, SQLUSMALLINT column, SQLSMALLINT cType, char* buffer,
                size_t bufferSize, const ChunkSink& sink);

}  // namespace odbc
