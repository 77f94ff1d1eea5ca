#include "uni_win.h"

#include <algorithm>

#include "errors.h"
#include "field_convert.h"
#include "odbc_win.h"
#include "wide.h"
#include "win_file.h"

namespace {

// Chunk size for long columns: large enough that the driver and the file
// system see few calls, small beside the blobs it carries.
constexpr size_t kChunkSize = 1 << 20;
// Long enough to reach a server that is up, short enough to fail in good time
// when it is not (the class library's default connection timeout).
constexpr SQLULEN kLoginTimeoutSeconds = 15;

// FreeTDS, which stands in for the "SQL Server" driver under Wine, guesses the
// protocol when it is not told one: a login that times out as TDS 7.4 is tried
// again as Sybase's TDS 5.0, and against a server that takes the connection
// and never answers, that second try never ends. Told the version, it keeps to
// the login timeout. Windows' own driver is not FreeTDS and never sees the key.
constexpr char16_t kFreeTdsVersion[] = u"TDS_Version=7.4;";

bool IsFreeTds(const odbc::Handle& env) {
  return odbc::DriverAttributes(env, u"SQL Server").find(u"libtdsodbc") != Text::npos;
}

void Wipe(Text& secret) {
  if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size() * sizeof(char16_t));
  secret.clear();
}

Text FromSqlW(const SQLWCHAR* s, size_t n) {
  Text out(n, u'\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(s[i]);
  return out;
}

}  // namespace

// --- the connection ----------------------------------------------------------

struct UniConnection::Handles {
  odbc::Handle env;
  odbc::Handle dbc;
  bool connected = false;
  bool freeTds = false;
};

UniConnection::UniConnection() : handles_(std::make_unique<Handles>()) {}

UniConnection::~UniConnection() {
  Disconnect();
  WipePassword();
  // Queries outliving their connection (the form may destroy `ucnR` before
  // `Q`) are closed already and forget it.
  for (UniQuery* q : queries_) q->connection_ = nullptr;
}

void UniConnection::WipePassword() { Wipe(password_); }

void UniConnection::SetServer(const Text& server) {
  Disconnect();
  server_ = server;
}

void UniConnection::SetPassword(TextView password) {
  Disconnect();
  WipePassword();
  password_.assign(password);
}

bool UniConnection::Connected() const { return handles_->connected; }

void UniConnection::Connect() {
  if (handles_->connected) return;
  if (!handles_->env) {
    odbc::Handle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    odbc::Check(SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
                env, u"SQLSetEnvAttr");
    handles_->freeTds = IsFreeTds(env);
    handles_->env = std::move(env);
  }
  odbc::Handle dbc(SQL_HANDLE_DBC, handles_->env.get());
  SQLSetConnectAttrW(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);

  // Built in one buffer reserved up front, so that no copy of the password is
  // left behind in a freed allocation, and wiped as soon as the call returns.
  // The password is braced with "}" doubled, the ODBC rule; FreeTDS does not
  // undouble it, so there a password holding "}" cannot log in.
  Text settings;
  settings.reserve(80 + std::size(kFreeTdsVersion) + server_.size() + 2 * password_.size());
  settings += u"DRIVER={SQL Server};SERVER=";
  settings += server_;
  settings += u';';
  if (handles_->freeTds) settings += kFreeTdsVersion;
  settings += u"DATABASE=RS;UID=daimi;PWD=";
  AppendBraced(settings, password_);
  settings += u';';
  SQLRETURN rc = SQL_ERROR;
  if (settings.size() < 0x7FFF) {
    rc = SQLDriverConnectW(dbc.get(), nullptr, reinterpret_cast<SQLWCHAR*>(settings.data()),
                           static_cast<SQLSMALLINT>(settings.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  Wipe(settings);
  if (!SQL_SUCCEEDED(rc)) odbc::Fail(dbc, u"Connecting to the server", password_);

  handles_->dbc = std::move(dbc);
  handles_->connected = true;
  WipePassword();
}

void UniConnection::Disconnect() {
  for (UniQuery* q : queries_) q->Close();
  if (handles_->connected) SQLDisconnect(handles_->dbc.get());
  handles_->connected = false;
  handles_->dbc.Reset();
}

// --- fields ------------------------------------------------------------------

namespace {

enum class Kind {
  Integer,   // read as SQL_C_SBIGINT
  Float,     // read as SQL_C_DOUBLE
  Text,      // read as SQL_C_WCHAR
  Bytes,     // read as SQL_C_BINARY
  LongBytes, // blob: streamed as SQL_C_BINARY
  LongWide,  // blob: streamed as SQL_C_WCHAR (UTF-16LE)
  LongNarrow // blob: streamed as SQL_C_CHAR, bytes as the driver converts them
};

bool IsLong(Kind k) { return k == Kind::LongBytes || k == Kind::LongWide || k == Kind::LongNarrow; }

// The driver reports (MAX) columns with the short type and size 0.
bool IsMaxSize(SQLULEN size) { return size == 0 || size >= 0x40000000; }

Kind KindOf(SQLSMALLINT type, SQLULEN size) {
  switch (type) {
    case SQL_TINYINT: case SQL_SMALLINT: case SQL_INTEGER: case SQL_BIGINT: case SQL_BIT:
      return Kind::Integer;
    case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE: case SQL_NUMERIC: case SQL_DECIMAL:
      return Kind::Float;
    case SQL_BINARY: case SQL_VARBINARY:
      return IsMaxSize(size) ? Kind::LongBytes : Kind::Bytes;
    case SQL_LONGVARBINARY:
      return Kind::LongBytes;
    case SQL_CHAR: case SQL_VARCHAR:
      return IsMaxSize(size) ? Kind::LongNarrow : Kind::Text;
    case SQL_LONGVARCHAR:
      return Kind::LongNarrow;
    case SQL_WCHAR: case SQL_WVARCHAR:
      return IsMaxSize(size) ? Kind::LongWide : Kind::Text;
    case SQL_WLONGVARCHAR:
    case -152:  // SQL Server's xml
      return Kind::LongWide;
    default:
      // Dates, identifiers and the like: their text is all the road could use.
      return Kind::Text;
  }
}

}  // namespace

class UniQuery::Cursor {
 public:
  Cursor(UniQuery& query, SQLHDBC dbc);
  TField* Find(const Text& name);

 private:
  class Field;
  friend class Field;

  UniQuery& query_;
  odbc::Handle stmt_;
  bool hasRow_ = false;
  SQLUSMALLINT lastRead_ = 0;  // the last column the driver has handed over
  std::vector<std::unique_ptr<Field>> fields_;
};

class UniQuery::Cursor::Field : public TField, public TBlobField {
 public:
  Field(Cursor& cursor, SQLUSMALLINT column, Text name, Kind kind)
      : cursor_(cursor), column_(column), name_(std::move(name)), kind_(kind) {}

  const Text& Name() const { return name_; }
  bool IsLongField() const { return IsLong(kind_); }

  // A value is read from the driver once and kept, so that Value and AsInteger
  // can be asked again and SaveToFile can write a long value read whole.
  Variant Value() override {
    if (cursor_.hasRow_ && !held_) {
      value_ = Read();
      held_ = true;
    }
    return value_;
  }

  int32_t AsInteger() override { return VariantToInt32(Value(), name_); }

  TBlobField& AsBlobField() override {
    if (!IsLong(kind_)) throw EInvalidCast(u"Invalid class typecast");
    return *this;
  }

  void SaveToFile(const Text& path) override {
    if (longStreamed_) throw EDatabaseError(cursor_.query_.Name() + u": Field '" + name_ + u"' has been read already");
    if (cursor_.hasRow_ && !held_) CheckTurn();  // refused before the file is touched
    Text full = ExpandFileName(path);
    HANDLE h = CreateFileW(LongPath(full).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      RaiseCreateError(full, code);
    }
    FileHandle file(h);
    if (!cursor_.hasRow_) return;
    if (held_) {
      WriteBytesOf(file.get(), value_);
      return;
    }
    std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    longStreamed_ = true;
    odbc::ReadColumn(cursor_.stmt_, TakeTurn(), LongCType(), buffer.get(), kChunkSize,
                     [&](const char* data, size_t size) { WriteAll(file.get(), data, size); });
  }

 private:
  SQLSMALLINT LongCType() const {
    return kind_ == Kind::LongBytes ? SQL_C_BINARY : kind_ == Kind::LongWide ? SQL_C_WCHAR : SQL_C_CHAR;
  }

  // The "SQL Server" driver of Windows hands columns over only in increasing
  // order: SQLGetData on a column before the last one it gave fails (07009).
  // FreeTDS has no such rule, so the layer keeps it, and a read that would
  // fail on Windows fails under FreeTDS too.
  void CheckTurn() const {
    if (column_ < cursor_.lastRead_) throw EDatabaseError(u"Invalid Descriptor Index");
  }

  // The column's number for SQLGetData, once it is its turn.
  SQLUSMALLINT TakeTurn() {
    CheckTurn();
    cursor_.lastRead_ = column_;
    return column_;
  }

  Variant Read() {
    switch (kind_) {
      case Kind::Integer:
        return ReadFixed<SQLBIGINT>(SQL_C_SBIGINT, [](SQLBIGINT v) { return Variant::FromInt(v); });
      case Kind::Float:
        return ReadFixed<double>(SQL_C_DOUBLE, [](double v) { return Variant::FromFloat(v); });
      case Kind::Text:
        return ReadWhole(SQL_C_WCHAR, 4096);
      case Kind::Bytes:
        return ReadWhole(SQL_C_BINARY, 4096);
      case Kind::LongBytes:
        return ReadWhole(SQL_C_BINARY, kChunkSize);
      default:
        return ReadWhole(SQL_C_WCHAR, kChunkSize);
    }
  }

  // A fixed-size value: one SQLGetData into a variable of its C type.
  template <typename T, typename Make>
  Variant ReadFixed(SQLSMALLINT cType, Make make) {
    T v{};
    SQLLEN ind = 0;
    odbc::Check(SQLGetData(cursor_.stmt_.get(), TakeTurn(), cType, &v, sizeof v, &ind), cursor_.stmt_,
                u"SQLGetData");
    return ind == SQL_NULL_DATA ? Variant() : make(v);
  }

  Variant ReadWhole(SQLSMALLINT cType, size_t chunk) {
    std::unique_ptr<char[]> buffer(new char[chunk]);
    std::string bytes;
    bool notNull = odbc::ReadColumn(cursor_.stmt_, TakeTurn(), cType, buffer.get(), chunk,
                                    [&](const char* data, size_t size) { bytes.append(data, size); });
    if (!notNull) return Variant();
    if (cType == SQL_C_BINARY) return Variant::FromBytes(std::move(bytes));
    Text text(bytes.size() / 2, u'\0');
    std::copy_n(bytes.data(), text.size() * 2, reinterpret_cast<char*>(text.data()));
    return Variant::FromText(std::move(text));
  }

  // The bytes a blob's file holds, from a value read whole before.
  void WriteBytesOf(HANDLE file, const Variant& v) {
    if (v.type() == Variant::Type::Bytes) {
      WriteAll(file, v.AsBytes().data(), v.AsBytes().size());
    } else if (v.type() == Variant::Type::Text) {
      if (kind_ == Kind::LongNarrow) {
        std::wstring w = W(v.AsText());
        int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string narrow(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), narrow.data(), n, nullptr, nullptr);
        WriteAll(file, narrow.data(), narrow.size());
      } else {
        WriteAll(file, reinterpret_cast<const char*>(v.AsText().data()), v.AsText().size() * 2);
      }
    }
  }

  Cursor& cursor_;
  SQLUSMALLINT column_;
  Text name_;
  Kind kind_;
  Variant value_;
  bool held_ = false;          // value_ holds the column, read whole
  bool longStreamed_ = false;  // a long value streamed to a file: the driver has no more of it
};

UniQuery::Cursor::Cursor(UniQuery& query, SQLHDBC dbc) : query_(query), stmt_(SQL_HANDLE_STMT, dbc) {
  Text sql = query.sql_;
  SQLRETURN rc = SQLExecDirectW(stmt_.get(), reinterpret_cast<SQLWCHAR*>(sql.data()),
                                static_cast<SQLINTEGER>(sql.size()));
  if (rc == SQL_NO_DATA) return;  // a statement that returns no result
  odbc::Check(rc, stmt_, u"SQLExecDirect");

  SQLSMALLINT count = 0;
  odbc::Check(SQLNumResultCols(stmt_.get(), &count), stmt_, u"SQLNumResultCols");
  for (SQLUSMALLINT c = 1; c <= count && count > 0; ++c) {
    std::vector<SQLWCHAR> name(256);
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    odbc::Check(SQLDescribeColW(stmt_.get(), c, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                &type, &size, &digits, &nullable),
                stmt_, u"SQLDescribeCol");
    if (nameLength >= static_cast<SQLSMALLINT>(name.size())) {
      name.resize(static_cast<size_t>(nameLength) + 1);
      odbc::Check(SQLDescribeColW(stmt_.get(), c, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLength,
                                  &type, &size, &digits, &nullable),
                  stmt_, u"SQLDescribeCol");
    }
    size_t n = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(nameLength, 0)), name.size() - 1);
    fields_.push_back(std::make_unique<Field>(*this, c, FromSqlW(name.data(), n), KindOf(type, size)));
  }
  if (fields_.empty()) return;

  rc = SQLFetch(stmt_.get());
  if (rc == SQL_NO_DATA) return;
  odbc::Check(rc, stmt_, u"SQLFetch");
  hasRow_ = true;
  // The short columns before the first long one, so that they can be asked
  // for in any order; the rest are read when first asked for.
  for (auto& f : fields_) {
    if (f->IsLongField()) break;
    f->Value();
  }
}

TField* UniQuery::Cursor::Find(const Text& name) {
  std::wstring wanted = W(name);
  for (auto& f : fields_) {
    std::wstring have = W(f->Name());
    if (CompareStringOrdinal(have.data(), static_cast<int>(have.size()), wanted.data(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL)
      return f.get();
  }
  return nullptr;
}

// --- the query ---------------------------------------------------------------

UniQuery::UniQuery(UniConnection& connection) : connection_(&connection) {
  connection_->queries_.push_back(this);
}

UniQuery::~UniQuery() {
  Close();
  if (!connection_) return;
  auto& qs = connection_->queries_;
  qs.erase(std::remove(qs.begin(), qs.end(), this), qs.end());
}

void UniQuery::SetSQL(const Text& sql) {
  Close();
  sql_ = sql;
}

void UniQuery::Open() {
  if (cursor_) return;
  if (!connection_) throw EDatabaseError(name_ + u": No connection");
  connection_->Connect();
  cursor_ = std::make_unique<Cursor>(*this, connection_->handles_->dbc.get());
}

void UniQuery::Close() { cursor_.reset(); }

TField& UniQuery::FieldByName(const Text& name) {
  TField* field = cursor_ ? cursor_->Find(name) : nullptr;
  if (!field) throw EDatabaseError(name_ + u": Field '" + name + u"' not found");
  return *field;
}
