// Text as the updaters hold it: UTF-16 code units, whatever the platform's
// wchar_t is. The Win32 side converts at the API boundary (win/wide.h).
#pragma once
#include <string>
#include <string_view>

using Text = std::u16string;
using TextView = std::u16string_view;

// UTF-8 <-> UTF-16 for tests, tools and exception what() strings.
std::string ToUtf8(TextView text);
Text FromUtf8(std::string_view utf8);

// Upper-cases ASCII letters only; for names compared without regard to case
// where the other side is ASCII (file masks, column names).
Text AsciiUpper(TextView text);
