// Numeric resource ids shared by the .rc files and the code (windres reads
// this header too, so it holds #defines only). The main icon is the named
// resource "MAINICON"; the manifest is RT_MANIFEST 1.
#pragma once

#define IDB_BB1_GLYPH 201  /* bb1: green check mark, enabled | disabled halves */
#define IDB_BB2_GLYPH 202  /* bb2: red cross, enabled | disabled halves */
