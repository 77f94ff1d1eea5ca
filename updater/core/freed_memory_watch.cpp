#include "freed_memory_watch.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Each block carries its size in front of it, so that the scan knows how far
// to look; the header keeps the block's alignment.
constexpr size_t kHeader = alignof(std::max_align_t);

// Plain globals, constant-initialised: allocation can start before any
// constructor runs. The secrets themselves are allocated before the watch
// starts and freed after it ends.
std::vector<std::string>* gSecrets = nullptr;
int gHits = 0;
int gFreed = 0;

void* Allocate(size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (!raw) throw std::bad_alloc();
  std::memcpy(raw, &size, sizeof size);
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* block) noexcept {
  if (!block) return;
  char* raw = static_cast<char*>(block) - kHeader;
  if (gSecrets) {
    size_t size;
    std::memcpy(&size, raw, sizeof size);
    std::string_view bytes(static_cast<const char*>(block), size);
    ++gFreed;
    for (const std::string& s : *gSecrets) {
      if (bytes.find(s) != std::string_view::npos) {
        ++gHits;
        break;
      }
    }
  }
  std::free(raw);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

FreedMemoryWatch::FreedMemoryWatch(std::initializer_list<TextView> secrets) {
  auto* list = new std::vector<std::string>;
  for (TextView s : secrets)
    if (!s.empty()) list->emplace_back(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t));
  gHits = gFreed = 0;
  gSecrets = list;
}

FreedMemoryWatch::~FreedMemoryWatch() {
  std::vector<std::string>* list = gSecrets;
  gSecrets = nullptr;
  delete list;
}

int FreedMemoryWatch::Hits() const { return gHits; }
int FreedMemoryWatch::Freed() const { return gFreed; }
