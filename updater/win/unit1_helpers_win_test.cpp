/*
 * Tests FileAgeDos on files whose last-write time is set from a local calendar time, and tests
 * FindFileData on a file, a folder and a missing name. SetLocalWriteTime turns local fields into
 * UTC because SetFileTime stores UTC. FileAgeDos converts back to local time, so each expected age
 * is PackDosDateTime of the same fields.
 */
#include "unit1_helpers_win.h"

#include <cstring>

#include "doctest.h"
#include "test_dir.h"
#include "unit1_helpers.h"

namespace {

// Sets a file's last-write time from a local calendar time.
void SetLocalWriteTime(const Text& file, WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st = {};
  st.wYear = y; st.wMonth = mo; st.wDay = d; st.wHour = h; st.wMinute = mi; st.wSecond = s;
  FILETIME local, utc;
  REQUIRE(SystemTimeToFileTime(&st, &local));
  REQUIRE(LocalFileTimeToFileTime(&local, &utc));
  // FILE_WRITE_ATTRIBUTES is the only access SetFileTime needs.
  HANDLE handle = CreateFileW(W(file).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  REQUIRE(handle != INVALID_HANDLE_VALUE);
  REQUIRE(SetFileTime(handle, nullptr, nullptr, &utc));
  CloseHandle(handle);
}

}  // namespace

TEST_CASE("FileAgeDos on real files") {
  TestDir dir;
  const Text file = dir / u"product.exe";
  TestDir::Write(file, "MZ");

  SUBCASE("a set last-write time gives its packed value") {
    SetLocalWriteTime(file, 2021, 6, 15, 10, 20, 34);
    CHECK(FileAgeDos(file) == PackDosDateTime(2021, 6, 15, 10, 20, 34));
  }
  SUBCASE("two times in one two-second step give one age") {
    // DOS time stores seconds halved, so 6 and 7 both give 3 and share one age, while 8 gives 4.
    SetLocalWriteTime(file, 2023, 1, 2, 3, 4, 6);
    int32_t even = FileAgeDos(file);
    SetLocalWriteTime(file, 2023, 1, 2, 3, 4, 7);
    CHECK(FileAgeDos(file) == even);
    SetLocalWriteTime(file, 2023, 1, 2, 3, 4, 8);
    CHECK(FileAgeDos(file) != even);
  }
  // The year field is the count since 1980 and sits in the top bits. From 2044 on, that count
  // reaches 64 and sets bit 31, so 2050 (count 70) gives a negative int32. Its other fields are
  // not all ones, so it is not -1.
  SUBCASE("2044 and later is negative but not -1") {
    SetLocalWriteTime(file, 2050, 7, 1, 12, 0, 0);
    int32_t age = FileAgeDos(file);
    CHECK(age < 0);
    CHECK(age != -1);
    CHECK(age == PackDosDateTime(2050, 7, 1, 12, 0, 0));
  }
  SUBCASE("before 1980 cannot be expressed") {
    // DOS dates begin at 1980, so the conversion fails and gives -1.
    SetLocalWriteTime(file, 1975, 5, 5, 5, 5, 5);
    CHECK(FileAgeDos(file) == -1);
  }
  SUBCASE("a directory and a missing file give -1") {
    CHECK(FileAgeDos(dir.path()) == -1);
    CHECK(FileAgeDos(dir / u"missing.exe") == -1);
    // A missing folder is not a sharing or lock error, so no FindFileData fallback runs.
    CHECK(FileAgeDos(dir / u"no\\such\\folder.exe") == -1);
  }
}

TEST_CASE("FindFileData") {
  TestDir dir;
  const Text file = dir / u"data.bin";
  TestDir::Write(file, "12345");
  WIN32_FILE_ATTRIBUTE_DATA data;

  SUBCASE("found: the entry's attributes and size") {
    std::memset(&data, 0, sizeof data);
    REQUIRE(FindFileData(file, data));
    CHECK((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
    CHECK(data.nFileSizeLow == 5);
    CHECK(data.nFileSizeHigh == 0);
  }
  SUBCASE("not found: the record is untouched") {
    // Filling the record with 0xAB shows that nothing is written to it when the search fails.
    std::memset(&data, 0xAB, sizeof data);
    CHECK_FALSE(FindFileData(dir / u"missing.bin", data));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&data);
    for (size_t i = 0; i < sizeof data; ++i) CHECK(bytes[i] == 0xAB);
  }
  SUBCASE("a directory is found with its directory bit") {
    Text sub = dir / u"sub";
    CreateDirectoryW(W(sub).c_str(), nullptr);
    REQUIRE(FindFileData(sub, data));
    CHECK((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  }
}
