#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "doctest.h"
#include "zip_names.h"

TEST_CASE("a file mask selects a member by its whole name or its last component, without regard to case") {
  struct Case {
    const char16_t* name;
    const char16_t* mask;
    bool matches;
  } cases[] = {
      {u"Torvane.exe", u"Torvane.exe", true},
      {u"TORVANE.EXE", u"Torvane.exe", true},
      {u"bin/Torvane.exe", u"Torvane.exe", true},      // last component
      {u"bin\\Torvane.exe", u"Torvane.exe", true},
      {u"bin/Torvane.exe", u"bin\\torvane.exe", true},  // whole name, either separator
      {u"Torvane.exe.bak", u"Torvane.exe", false},
      {u"xTorvane.exe", u"Torvane.exe", false},
      {u"Torvane.exe/readme.txt", u"Torvane.exe", false},
      {u"Torvane.exe/", u"Torvane.exe", true},          // a folder entry of that name
      {u"a.txt", u"*", true},
      {u"a", u"*.*", true},
      {u"readme", u"readme.*", true},
      {u"readme.txt", u"readme.*", true},
      {u"Torvane.exe", u"T?rvane.*", true},
      {u"Trvane.exe", u"T?rvane.exe", false},
      {u"a.b.c", u"*.c", true},
      {u"abc", u"*b*c*", true},
      {u"\u00C7ay.exe", u"\u00E7AY.EXE", true},         // Latin-1 letters fold too
  };
  for (const Case& c : cases) {
    CAPTURE(ToUtf8(c.name));
    CAPTURE(ToUtf8(c.mask));
    CHECK(MemberMatchesMask(c.name, c.mask) == c.matches);
  }
}

TEST_CASE("a wildcard mask against a long name takes time linear in the name") {
  // Eight million characters against six stars: a linear match takes
  // milliseconds, while one that backtracks over the stars' splits (quadratic
  // or worse) would take hours. So the generous bound is never reached by a
  // linear match on a busy machine, and a slow one fails at the bound rather
  // than hanging the run (its thread is left behind and ends with the process).
  auto name = std::make_shared<Text>(8000000, u'a');
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> matched = result->get_future();
  std::thread([name, result] { result->set_value(MatchesMask(*name, u"*a*a*a*a*a*a*b")); }).detach();
  REQUIRE(matched.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  CHECK_FALSE(matched.get());
}

TEST_CASE("unsafe stored names give no path to write") {
  const char16_t* unsafe[] = {
      u"../x.exe", u"..\\x.exe", u"a/../../x.exe", u"a/..", u"/x.exe", u"\\x.exe",
      u"C:/x.exe", u"C:x.exe", u"\\\\server\\share\\x.exe", u"//server/x", u"x.exe:stream",
      u"CON", u"con.txt", u"dir/NUL", u"Aux.tar.gz", u"COM1", u"lpt9.exe", u"PRN ", u"COM\u00B2",
      u"x.exe.", u"x.exe ", u"a\x01.exe", u"a|b", u"a?b", u"", u"/", u"./",
  };
  for (const char16_t* name : unsafe) {
    CAPTURE(ToUtf8(name));
    CHECK_FALSE(SafeComponents(name).has_value());
  }
}

TEST_CASE("safe stored names split into components on both separators") {
  struct Case {
    const char16_t* name;
    std::vector<Text> parts;
  } cases[] = {
      {u"Torvane.exe", {u"Torvane.exe"}},
      {u"bin/Torvane.exe", {u"bin", u"Torvane.exe"}},
      {u"bin\\sub/x", {u"bin", u"sub", u"x"}},
      {u"./a//b", {u"a", u"b"}},
      {u"bin/", {u"bin"}},
      {u"CONSOLE.exe", {u"CONSOLE.exe"}},
      {u"COM10", {u"COM10"}},
      {u"...x", {u"...x"}},
  };
  for (const Case& c : cases) {
    CAPTURE(ToUtf8(c.name));
    auto parts = SafeComponents(c.name);
    REQUIRE(parts.has_value());
    CHECK(*parts == c.parts);
  }
}

TEST_CASE("stored names are code page 437 text") {
  CHECK(DecodeCp437("\x87" "ay.exe") == u"\u00E7ay.exe");
  CHECK(DecodeCp437("\x80\x9F\xE1\xFF") == u"\u00C7\u0192\u00DF\u00A0");
  // UTF-8 bytes are not taken as UTF-8: the OEM names setting wins.
  CHECK(DecodeCp437("\xC3\xA7") == u"\u251C\u00BA");
}

TEST_CASE("the temporary name is fixed per target and carries no part of its name") {
  Text a = TempLeafFor(u"Torvane.exe");
  CHECK(a == TempLeafFor(u"TORVANE.EXE"));
  CHECK(a != TempLeafFor(u"morvel2.exe"));
  CHECK(a.size() == 3 + 8 + 4);
  CHECK(a.rfind(u"~zf", 0) == 0);
  CHECK(a.find(u"orvane") == Text::npos);
}

TEST_CASE("a leaf is named like a temporary file when TempLeafFor could give it, in any case") {
  struct Case {
    Text leaf;
    bool temp;
  } cases[] = {
      {TempLeafFor(u"Torvane.exe"), true},
      {FoldedPath(TempLeafFor(u"morvel2.exe")), true},
      {u"~zf0123abcd.TMP", true},
      {u"~zf0123abcg.tmp", false},   // not a hex digit
      {u"~zf0123abc.tmp", false},    // seven digits
      {u"~zf0123abcde.tmp", false},  // nine
      {u"~zf0123abcd.tmp.x", false},
      {u"zf0123abcd.tmp", false},
      {u"Torvane.exe", false},
  };
  for (const Case& c : cases) {
    CAPTURE(ToUtf8(c.leaf));
    CHECK(IsTempLeaf(c.leaf) == c.temp);
  }
}

TEST_CASE("paths fold without regard to case and separator") {
  CHECK(FoldedPath(u"C:\\d/bin\\Torvane.exe") == u"C:\\D\\BIN\\TORVANE.EXE");
  CHECK(FoldedPath(u"c:/D/\u00e7ay.exe") == FoldedPath(u"C:\\d\\\u00C7AY.EXE"));
}
