// Member names: how stored bytes become text, how a file mask selects
// members, and which names may become files below the base folder.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "text.h"

// Turns a stored name (OEM code-page bytes) into text.
using NameDecoder = std::function<Text(std::string_view)>;

// Code page 437, the OEM code page of a US-English Windows; the host build's
// stand-in for the system's OEM code page.
Text DecodeCp437(std::string_view bytes);

// One UTF-16 unit folded to upper case for comparisons without regard to case
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic: the letters that an
// OEM code page can hold).
char16_t FoldCase(char16_t c);

// A path folded for comparison, as Windows compares names: every unit by
// FoldCase, "/" as "\".
Text FoldedPath(TextView path);

// A Windows file mask: "*" any run of characters (dots included), "?" exactly
// one character, no regard to case; "*.*" matches every name, and a mask
// ending in ".*" also matches the name without an extension.
bool MatchesMask(TextView name, TextView mask);

// Whether a member is selected by the mask: its whole stored name ("/" and
// "\" alike) or the last component of it matches.
bool MemberMatchesMask(TextView storedName, TextView mask);

// The components of a stored name that may be written below the base folder,
// or nothing when the name is unsafe: empty, absolute, with a drive letter or
// UNC prefix, a ".." component, a colon (alternate data stream), a reserved
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without extension)
// as any component, a component ending in a dot or a blank (Windows would
// strip it and so write another name), or characters that Windows does not
// allow in names. Both "/" and "\" separate; "." components are dropped; a
// trailing separator (a folder entry) adds nothing.
std::optional<std::vector<Text>> SafeComponents(TextView storedName);

// True for a folder entry: a name ending in "/" or "\".
bool IsFolderName(TextView storedName);

// The temporary name of a target file in its folder: "~zf" followed by the
// eight hex digits of the CRC-32 of the upper-cased leaf name and ".tmp".
// It does not carry the member's name (nothing half-written ever looks like
// the product), and it is the same on every run, so that a run after a
// killed one overwrites what was left.
Text TempLeafFor(TextView targetLeaf);

// True for a leaf that TempLeafFor could give, in any letter case: no folder
// is ever made under such a name, or it would block a temporary file.
bool IsTempLeaf(TextView leaf);
