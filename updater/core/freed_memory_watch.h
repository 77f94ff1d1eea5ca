// Test support: the test programs that link freed_memory_watch.cpp replace
// the global allocation functions, so that a test can ask whether a block
// freed while it watched still held some bytes (a secret left behind in
// memory that the allocator hands out again).
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "text.h"

class FreedMemoryWatch {
 public:
  // Watches from here to destruction for blocks freed with any of `secrets`
  // in them (each as the bytes of its UTF-16 text).
  explicit FreedMemoryWatch(std::initializer_list<TextView> secrets);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // How many freed blocks held a secret so far; how many blocks were freed.
  int Hits() const;
  int Freed() const;
};
