// One fuzz input: the bytes are an archive that is opened, listed and fully
// extracted into memory. Aborts when an invariant of the archiver breaks:
// anything written outside the base folder, a temporary file left behind,
// or a file that differs from its stored size.
#pragma once
#include <cstddef>
#include <cstdint>

int ZipFuzzOneInput(const uint8_t* data, size_t size);
