// The data-access layer against a running server. tests/db/test_db_layer.py
// fills the tables, starts the stand-in server and runs this program with
//   DB_TEST_SERVER       "host,port" of the server
//   DB_TEST_PASSWORD     its password
//   DB_TEST_DEAD_SERVER  "host,port" where nothing listens
//   DB_TEST_OUT          a folder for the files written here
// and afterwards compares the 50 MB blob saved here with the one it stored.
#include "uni_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "doctest.h"
#include "errors.h"
#include "freed_memory_watch.h"
#include "wide.h"

namespace {

// FAIL throws out of the test case, so a test that needs the server stops with this message when a
// variable is unset or empty. The value is taken as UTF-8.
Text Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) FAIL("environment variable ", name, " is not set: run through tests/db/test_db_layer.py");
  return FromUtf8(value);
}

// Nothing here checks or creates folders; the test that saves into no-such-folder depends on that.
Text OutPath(const char16_t* name) { return Env("DB_TEST_OUT") + u"\\" + name; }

// REQUIRE stops the test case when the file cannot be opened. Binary mode keeps every byte,
// carriage returns included.
std::string ReadFile(const Text& path) {
  std::ifstream in(std::filesystem::path(W(path)), std::ios::binary);
  REQUIRE_MESSAGE(in, "cannot read ", ToUtf8(path));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so any earlier content is gone. The tests use this to plant content that SaveToFile
// must either replace or leave alone.
void WriteFile(const Text& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(W(path)), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A connection as the road leaves it before the first Open.
struct Session {
  // Declared before query, so the connection is built first and destroyed last. The query's
  // destructor then still finds the connection's list to erase itself from.
  UniConnection connection;
  UniQuery query{connection};

  // Default arguments are evaluated on each call, so each Session reads the environment afresh.
  // Both setters disconnect, which does nothing here since nothing is open yet.
  explicit Session(const Text& password = Env("DB_TEST_PASSWORD"), const Text& server = Env("DB_TEST_SERVER")) {
    connection.SetServer(server);
    connection.SetPassword(password);
  }
  // SetSQL closes any earlier result, so each call runs its own statement. The query is returned
  // so a test can go on with it.
  UniQuery& Open(const char16_t* sql) {
    query.SetSQL(sql);
    query.Open();
    return query;
  }
};

// Lets a failing CHECK print readable type names. "?" covers a value outside the enum.
const char* TypeName(Variant::Type t) {
  switch (t) {
    case Variant::Type::Null: return "Null";
    case Variant::Type::Integer: return "Integer";
    case Variant::Type::Float: return "Float";
    case Variant::Type::Text: return "Text";
    case Variant::Type::Bytes: return "Bytes";
  }
  return "?";
}

}  // namespace

TEST_CASE("the connection carries the form's settings and connects on the first Open") {
  Session s;
  CHECK(s.connection.ProviderName() == u"SQL Server");
  CHECK(s.connection.Database() == u"RS");
  CHECK(s.connection.Username() == u"daimi");
  CHECK_FALSE(s.connection.LoginPrompt());
  CHECK(s.connection.Port() == 0);
  CHECK(s.connection.Server() == Env("DB_TEST_SERVER"));
  // Connecting is put off until the first Open.
  CHECK_FALSE(s.connection.Connected());
  s.Open(u"select QZyenileVer, QZfileage from blobs");
  CHECK(s.connection.Connected());
  CHECK(s.query.Active());
}

TEST_CASE("the road's two statements on table blobs") {
  Session s;
  s.Open(u"select QZyenileVer, QZfileage from blobs");
  // VarNotEqual false means the version equals integer 1.
  CHECK_FALSE(VarNotEqual(s.query.FieldByName(u"QZyenileVer").Value(), Variant::FromInt(1)));
  CHECK(s.query.FieldByName(u"QZfileage").AsInteger() == 1234567);
  // The second AsInteger comes from the kept value. Without it, SQLGetData on the same column
  // would return SQL_NO_DATA and raise "The column has been read already".
  CHECK(s.query.FieldByName(u"QZfileage").AsInteger() == 1234567);  // read again, as the road does

  s.Open(u"select QZFayl from blobs");
  Text path = OutPath(u"Torvane.zip");
  s.query.FieldByName(u"QZFayl").AsBlobField().SaveToFile(path);
  // The length 14 is given because the bytes hold a NUL, which would end a plain C string early.
  CHECK(ReadFile(path) == std::string("PK\x03\x04\x00\xff\r\n\x1a rest", 14));
}

TEST_CASE("column names compare without regard to case") {
  Session s;
  s.Open(u"select QZyenileVer, QZfileage from blobs");
  // Both spellings must yield the same Field object, compared by address.
  CHECK(&s.query.FieldByName(u"qzyenilever") == &s.query.FieldByName(u"QZYENILEVER"));
  CHECK(s.query.FieldByName(u"qzFILEAGE").AsInteger() == 1234567);
}

TEST_CASE("version column: every type against the built-in version 1") {
  Session s;
  s.Open(u"select i, b, f, t, tl, n, two, half from ver");
  struct { const char16_t* column; Variant::Type type; bool notEqual; } cases[] = {
      {u"i", Variant::Type::Integer, false},    // INT 1
      {u"b", Variant::Type::Integer, false},    // BIGINT 1
      {u"f", Variant::Type::Float, false},      // FLOAT 1.0
      {u"t", Variant::Type::Text, false},       // NVARCHAR(10) '1'
      {u"tl", Variant::Type::Text, false},      // NVARCHAR(MAX) '1', a long column
      {u"n", Variant::Type::Null, true},        // NULL
      {u"two", Variant::Type::Integer, true},   // INT 2
      {u"half", Variant::Type::Float, true},    // FLOAT 1.5
  };
  // Columns are asked for in select order, so the column order rule never trips. Each Value is
  // asked twice, and the second must come from the kept value.
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.column));
    Variant v = s.query.FieldByName(c.column).Value();
    CHECK(TypeName(v.type()) == std::string(TypeName(c.type)));
    CHECK(VarNotEqual(v, Variant::FromInt(1)) == c.notEqual);
    CHECK(VarNotEqual(s.query.FieldByName(c.column).Value(), Variant::FromInt(1)) == c.notEqual);  // again
  }
  // These come from the values kept in the loop above, although later columns have been read
  // since.
  CHECK(s.query.FieldByName(u"t").Value().AsText() == u"1");
  CHECK(s.query.FieldByName(u"f").Value().AsDouble() == 1.0);
}

TEST_CASE("version column: a text that is no number raises the conversion error") {
  Session s;
  s.Open(u"select word from ver");
  // The error comes from the comparison, not from Value, which returns the text as it is.
  CHECK_THROWS_WITH_AS(VarNotEqual(s.query.FieldByName(u"word").Value(), Variant::FromInt(1)),
                       "Could not convert variant of type (UnicodeString) into type (Double)",
                       EVariantTypeCastError);
}

TEST_CASE("file age column: AsInteger of every type") {
  Session s;
  s.Open(u"select i, neg, b, bl, f, t, n, tl from age");
  struct { const char16_t* column; int32_t expected; } cases[] = {
      {u"i", 1234567},   // INT
      {u"neg", -1},      // INT -1: an age that could not be read
      {u"b", -1},        // BIGINT 4294967295: its low 32 bits
      {u"bl", 1234567},  // BIGINT
      {u"f", 2},         // FLOAT 2.5, rounded half to even
      {u"t", 42},        // NVARCHAR(20) ' 42'
      {u"n", 0},         // NULL
      {u"tl", 99},       // NVARCHAR(MAX) '99'
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.column));
    // NULL yields 0 from AsInteger, not an error.
    CHECK(s.query.FieldByName(c.column).AsInteger() == c.expected);
    CHECK(s.query.FieldByName(c.column).AsInteger() == c.expected);
  }
}

TEST_CASE("file age column: values that are no integer") {
  Session s;
  s.Open(u"select word, bytes from age");
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"word").AsInteger(), "'12ab' is not a valid integer value",
                       EVariantTypeCastError);
  // A binary column raises EDatabaseError rather than a variant cast error.
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"bytes").AsInteger(), "Cannot access field 'bytes' as type Integer",
                       EDatabaseError);
}

TEST_CASE("archive column: the file holds the column's bytes unchanged") {
  Session s;
  s.Open(u"select bin, txt, nul, empty, num from arch");
  struct { const char16_t* column; std::string bytes; } cases[] = {
      {u"bin", std::string("\x00\x01\xfe\xffPK\x03\x04\r\n", 10)},
      // NVARCHAR(MAX): UTF-16LE, as the wide text is held
      {u"txt", std::string("Y\0\xfc\0k\0l\0\x59\x02n\0i\0r\0", 16)},
      {u"nul", ""},
      {u"empty", ""},
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.column));
    Text path = OutPath(u"arch.bin");
    // Each save targets the same path with planted content, so an empty result proves the file was
    // truncated. NULL and empty both leave an empty file, because the file is created before any
    // chunk arrives.
    WriteFile(path, "left over from before");
    s.query.FieldByName(c.column).AsBlobField().SaveToFile(path);
    CHECK(ReadFile(path) == c.bytes);
  }
  // The small column after the long ones, read when asked for.
  CHECK(s.query.FieldByName(u"num").AsInteger() == 5);
}

TEST_CASE("columns in increasing order: each read once, then kept") {
  Session s;
  // The road's shape with a long version column before the file age.
  s.Open(u"select tl, i from ver");
  // tl is the first column and long, so Open reads nothing; asking for it here reads it whole.
  CHECK_FALSE(VarNotEqual(s.query.FieldByName(u"tl").Value(), Variant::FromInt(1)));
  CHECK(s.query.FieldByName(u"i").AsInteger() == 1);
  CHECK(s.query.FieldByName(u"tl").Value().AsText() == u"1");  // kept: asked again after i

  // The short columns before the first long one are kept from Open on.
  s.Open(u"select i, t, tl, two, half from ver");
  // half comes after the long tl and is read now. t and i are before it but were kept at Open, so
  // asking for them later is allowed.
  CHECK(s.query.FieldByName(u"half").Value().AsDouble() == 1.5);
  CHECK(s.query.FieldByName(u"t").Value().AsText() == u"1");
  CHECK(s.query.FieldByName(u"i").AsInteger() == 1);
}

// A fresh Session for each case, since the last column read cannot go back within one result. In
// case two, reading half (column 4) refuses two (column 3).
TEST_CASE("a column before the last one read is refused, as the Windows driver refuses it") {
  struct { const char16_t* sql; const char16_t* first; const char16_t* then; } cases[] = {
      {u"select tl, i from ver", u"i", u"tl"},                   // a long column after a later short one
      {u"select i, tl, two, half from ver", u"half", u"two"},    // short columns after a long one
      {u"select i, tl, two, half from ver", u"two", u"tl"},
      {u"select bin, txt from arch", u"txt", u"bin"},            // two long columns
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.sql));
    CAPTURE(ToUtf8(c.then));
    Session s;
    s.Open(c.sql);
    s.query.FieldByName(c.first).Value();
    CHECK_THROWS_WITH_AS(s.query.FieldByName(c.then).Value(), "Invalid Descriptor Index", EDatabaseError);
  }

  Session s;
  s.Open(u"select bin, num from arch");
  // Reading num makes it the last column read, so bin, column 1, is now before it.
  CHECK(s.query.FieldByName(u"num").AsInteger() == 5);
  Text path = OutPath(u"refused.bin");
  WriteFile(path, "kept");
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"bin").AsBlobField().SaveToFile(path), "Invalid Descriptor Index",
                       EDatabaseError);
  // The turn is checked before CreateFileW, which is why the planted text survives.
  CHECK(ReadFile(path) == "kept");  // refused before the file was touched
}

TEST_CASE("archive column that is no blob field") {
  Session s;
  s.Open(u"select num, short from arch");
  for (const char16_t* column : {u"num", u"short"}) {
    CAPTURE(ToUtf8(column));
    // AsBlobField raises for any kind that is not long, whether integer or short text.
    CHECK_THROWS_WITH_AS(s.query.FieldByName(column).AsBlobField(), "Invalid class typecast", EInvalidCast);
  }
}

TEST_CASE("a long column streamed once cannot be streamed again; one read whole can") {
  Session s;
  s.Open(u"select bin, txt from arch");
  TBlobField& bin = s.query.FieldByName(u"bin").AsBlobField();
  // Streaming to a file leaves nothing in the driver, so the field marks itself as read already.
  bin.SaveToFile(OutPath(u"once.bin"));
  WriteFile(OutPath(u"once.bin"), "kept");
  CHECK_THROWS_WITH_AS(bin.SaveToFile(OutPath(u"once.bin")), "Q: Field 'bin' has been read already", EDatabaseError);
  CHECK(ReadFile(OutPath(u"once.bin")) == "kept");  // refused before the file was touched

  TField& txt = s.query.FieldByName(u"txt");
  // Value reads txt whole and keeps it, so both saves below write from the kept text, as UTF-16LE.
  CHECK(txt.Value().AsText() == u"Y\u00fckl\u0259nir");
  txt.AsBlobField().SaveToFile(OutPath(u"twice.bin"));
  txt.AsBlobField().SaveToFile(OutPath(u"twice.bin"));
  CHECK(ReadFile(OutPath(u"twice.bin")) == std::string("Y\0\xfc\0k\0l\0\x59\x02n\0i\0r\0", 16));
}

// Without a row, no column is read: Value is Null, AsInteger is 0, and SaveToFile creates the file
// and writes nothing.
TEST_CASE("a table without rows: Null version, age 0, empty archive file") {
  Session s;
  s.Open(u"select QZyenileVer, QZfileage from empty_blobs");
  CHECK(s.query.FieldByName(u"QZyenileVer").Value().IsNull());
  CHECK(VarNotEqual(s.query.FieldByName(u"QZyenileVer").Value(), Variant::FromInt(1)));
  CHECK(s.query.FieldByName(u"QZfileage").AsInteger() == 0);

  s.Open(u"select QZFayl from empty_blobs");
  Text path = OutPath(u"empty.zip");
  WriteFile(path, "old archive");
  s.query.FieldByName(u"QZFayl").AsBlobField().SaveToFile(path);
  CHECK(ReadFile(path).empty());
}

TEST_CASE("the query stands on the first row") {
  Session s;
  s.Open(u"select v from two_rows");
  // Only the first row is fetched. A second fetch is never made.
  CHECK(s.query.FieldByName(u"v").AsInteger() == 7);
}

TEST_CASE("a column missing from the result") {
  Session s;
  s.Open(u"select QZyenileVer, QZfileage from blobs");
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"QZFayl"), "Q: Field 'QZFayl' not found", EDatabaseError);
  s.query.SetSQL(u"select QZFayl from blobs");  // closed, not yet opened again: no fields at all
  // After SetSQL there is no cursor, so every name is not found.
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"QZFayl"), "Q: Field 'QZFayl' not found", EDatabaseError);
}

TEST_CASE("SetSQL on an open query: the next Open runs the new statement") {
  Session s;
  s.Open(u"select i from ver");
  CHECK(s.query.FieldByName(u"i").AsInteger() == 1);
  s.query.SetSQL(u"select two from ver");
  CHECK_FALSE(s.query.Active());
  CHECK(s.query.SQL() == u"select two from ver");
  s.query.Open();
  CHECK(s.query.FieldByName(u"two").AsInteger() == 2);
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"i"), "Q: Field 'i' not found", EDatabaseError);
}

// Each failing Open throws from the cursor's constructor, before cursor_ is assigned, so the query
// stays inactive. The server's records must make up the message, without the generic call-name
// text.
TEST_CASE("statements that the server rejects") {
  Session s;
  struct { const char16_t* sql; const char* words; } cases[] = {
      {u"select QZFayl from nosuchtable", "Invalid object name 'nosuchtable'"},
      {u"select nosuchcolumn from blobs", "Invalid column name 'nosuchcolumn'"},
  };
  for (auto& c : cases) {
    CAPTURE(ToUtf8(c.sql));
    s.query.SetSQL(c.sql);
    try {
      s.query.Open();
      FAIL("no error raised");
    } catch (const EDatabaseError& e) {
      CHECK(ToUtf8(e.Message()).find(c.words) != std::string::npos);
      CHECK(ToUtf8(e.Message()).find("SQLExecDirect failed") == std::string::npos);
    }
    CHECK_FALSE(s.query.Active());
  }
  // A rejected statement leaves the connection up.
  s.Open(u"select i from ver");  // the connection is still good
  CHECK(s.query.FieldByName(u"i").AsInteger() == 1);
}

TEST_CASE("a wrong password: the server's refusal, without the password") {
  // Wrapped around the real password, so any echo of either value, or of its pieces, would show in
  // the message.
  const Text wrong = u"Wr0ng-" + Env("DB_TEST_PASSWORD") + u"-x7Q";
  Session s(wrong);
  s.query.SetSQL(u"select QZyenileVer from blobs");
  try {
    s.query.Open();
    FAIL("no error raised");
  } catch (const EDatabaseError& e) {
    // The calling script gets the full message on standard output to scan for the password.
    std::printf("%s\n", e.what());  // for the driver to check: no password in it
    // The server's own words come before the driver's.
    size_t login = e.Message().find(u"Login failed for user 'daimi'");
    CHECK(login != Text::npos);
    // The server's record must come before the driver's.
    CHECK(login < e.Message().find(u"Unable to connect"));
    CHECK(e.Message().find(wrong) == Text::npos);
    CHECK(e.Message().find(u"Wr0ng") == Text::npos);
    CHECK(e.Message().find(u"PWD") == Text::npos);
  }
  CHECK_FALSE(s.connection.Connected());
  // A failed login leaves the connection ready for another try.
  s.connection.SetPassword(Env("DB_TEST_PASSWORD"));
  s.query.Open();
  CHECK(s.query.FieldByName(u"QZyenileVer").AsInteger() == 1);
}

TEST_CASE("no freed memory keeps a copy of the password: refused, replaced, logged in with, dropped") {
  const Text password = Env("DB_TEST_PASSWORD");
  const Text wrong = u"Wr0ng-" + password + u"-x7Q";
  const Text server = Env("DB_TEST_SERVER");
  // Both passwords are given to the watch because each is held at some point: refused, replaced,
  // used for a login, and left set when the connection goes.
  FreedMemoryWatch watch({password, wrong});
  {
    Session s(wrong, server);
    s.query.SetSQL(u"select i from ver");
    CHECK_THROWS_AS(s.query.Open(), EDatabaseError);
    s.connection.SetPassword(password);
    s.query.Open();
    CHECK(s.query.FieldByName(u"i").AsInteger() == 1);
    s.connection.SetPassword(wrong);  // kept until the connection goes
  }
  CHECK(watch.Freed() > 0);
  CHECK(watch.Hits() == 0);
}

TEST_CASE("a server that is not running") {
  Session s(Env("DB_TEST_PASSWORD"), Env("DB_TEST_DEAD_SERVER"));
  s.query.SetSQL(u"select QZyenileVer from blobs");
  // GetTickCount differences are unsigned, so a wrap of the counter still gives the right span.
  DWORD start = GetTickCount();
  try {
    s.query.Open();
    FAIL("no error raised");
  } catch (const EDatabaseError& e) {
    std::printf("%s\n", e.what());  // for the driver to check: no password in it
    CHECK_FALSE(e.Message().empty());
    CHECK(e.Message().find(Env("DB_TEST_PASSWORD")) == Text::npos);
  }
  // The bound sits above the 15-second login timeout, so a login that waits past it fails the
  // test.
  CHECK(GetTickCount() - start < 20000);
  CHECK_FALSE(s.connection.Connected());
}

TEST_CASE("an archive file that cannot be created") {
  Session s;
  s.Open(u"select QZFayl from blobs");
  // The subfolder does not exist, so CreateFileW fails with ERROR_PATH_NOT_FOUND. The expected
  // message is built from the same path and the system's own text.
  Text path = OutPath(u"no-such-folder\\Torvane.zip");
  CHECK_THROWS_WITH_AS(s.query.FieldByName(u"QZFayl").AsBlobField().SaveToFile(path),
                       ToUtf8(u"Cannot create file \"" + path + u"\". " + SysErrorMessage(ERROR_PATH_NOT_FOUND))
                           .c_str(),
                       EFCreateError);
}

TEST_CASE("a long wide text is saved whole (the driver compares it)") {
  Session s;
  s.Open(u"select t from long_text");
  s.query.FieldByName(u"t").AsBlobField().SaveToFile(OutPath(u"long_text.bin"));
  // Opened again because the streamed field cannot be read a second time in the same result.
  s.Open(u"select t from long_text");
  Text whole = s.query.FieldByName(u"t").Value().AsText();
  // Each repeat is 23 UTF-16 units, since the character written \U0001D11E takes two; 40000
  // repeats make 920000 units.
  CHECK(whole.size() == 40000u * 23u);
  CHECK(whole.substr(0, 23) == u"Y\u00fckl\u0259nir \U0001D11E 0123456789 ");
}

TEST_CASE("a 50 MB archive is written whole (the driver compares its hash)") {
  Session s;
  s.Open(u"select data from big");
  Text path = OutPath(u"big.bin");
  s.query.FieldByName(u"data").AsBlobField().SaveToFile(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  REQUIRE(GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data));
  // 50 MB is 52428800 bytes, which fits the low DWORD, so the high part must be 0. With 1 MiB
  // binary chunks this takes 50 SQLGetData calls, the last one exactly full.
  CHECK(data.nFileSizeLow == 50u * 1024 * 1024);
  CHECK(data.nFileSizeHigh == 0);
}
