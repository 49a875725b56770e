// The object allocator.
//
// Memory comes in chunks from malloc.  Each chunk starts with a two-pointer
// header: the next older chunk and, for a chunk that holds one large object
// of its own (a "separate" chunk), the allocator's next_free at the moment
// it was made; that field is null in a shared chunk.  Small objects are cut
// one after another, upwards, from the newest shared chunk, so an object
// allocated after a mark lies either higher in the mark's shared chunk or
// in a newer chunk.  objalloc_free_block relies on that order to release
// everything allocated after a mark.

#include <xol/objalloc.h>

#include <cstdint>
#include <cstdlib>

#include "support/alloc-seam.h"

namespace {

struct chunk {
  chunk *older;
  char *saved_next_free;
};

constexpr size_t chunk_size = 4064;
constexpr size_t header_size = sizeof(chunk);
static_assert(header_size == 16, "the chunk header is two pointers");
constexpr size_t shared_space = chunk_size - header_size;  // 4048
constexpr size_t big_request = 512;

inline char *chunk_begin(chunk *c) { return reinterpret_cast<char *>(c); }
inline char *objects_of(chunk *c) { return chunk_begin(c) + header_size; }
inline bool is_shared(const chunk *c) { return c->saved_next_free == nullptr; }

inline uint32_t space_to_end(chunk *shared, const char *from) {
  return static_cast<uint32_t>(chunk_begin(shared) + chunk_size - from);
}

inline void *take(objalloc *o, size_t n) {
  char *r = o->next_free;
  o->next_free = r + n;
  o->bytes_left -= static_cast<uint32_t>(n);
  return r;
}

}  // namespace

extern "C" objalloc *objalloc_create(void) {
  auto *o = static_cast<objalloc *>(xol_support::sys_malloc(sizeof(objalloc)));
  if (o == nullptr) return nullptr;
  auto *c = static_cast<chunk *>(xol_support::sys_malloc(chunk_size));
  if (c == nullptr) {
    free(o);
    return nullptr;
  }
  c->older = nullptr;
  c->saved_next_free = nullptr;
  o->newest_chunk = c;
  o->next_free = objects_of(c);
  o->bytes_left = shared_space;
  return o;
}

extern "C" void *_objalloc_alloc(objalloc *o, size_t len) {
  size_t n;
  if (len == 0) {
    if (o->bytes_left > 7) return take(o, OBJALLOC_ALIGN);
    n = OBJALLOC_ALIGN;
  } else {
    n = (len + (OBJALLOC_ALIGN - 1)) & ~static_cast<size_t>(OBJALLOC_ALIGN - 1);
    // The rounded size plus the header must still be representable.
    if (n + header_size < len) return nullptr;
    if (n <= o->bytes_left) return take(o, n);
    if (n >= big_request) {
      auto *c = static_cast<chunk *>(xol_support::sys_malloc(n + header_size));
      if (c == nullptr) return nullptr;
      c->older = static_cast<chunk *>(o->newest_chunk);
      c->saved_next_free = o->next_free;
      o->newest_chunk = c;
      return objects_of(c);
    }
  }

  auto *c = static_cast<chunk *>(xol_support::sys_malloc(chunk_size));
  if (c == nullptr) return nullptr;
  c->older = static_cast<chunk *>(o->newest_chunk);
  c->saved_next_free = nullptr;
  o->newest_chunk = c;
  o->next_free = objects_of(c) + n;
  o->bytes_left = static_cast<uint32_t>(shared_space - n);
  return objects_of(c);
}

extern "C" void objalloc_free(objalloc *o) {
  chunk *c = static_cast<chunk *>(o->newest_chunk);
  while (c != nullptr) {
    chunk *older = c->older;
    free(c);
    c = older;
  }
  free(o);
}

extern "C" void objalloc_free_block(objalloc *o, void *block) {
  const auto b = reinterpret_cast<uintptr_t>(block);

  // Find the chunk that holds BLOCK, remembering the nearest shared chunk
  // newer than it.
  chunk *newer_shared = nullptr;
  chunk *found = nullptr;
  for (chunk *c = static_cast<chunk *>(o->newest_chunk); c != nullptr; c = c->older) {
    const auto start = reinterpret_cast<uintptr_t>(c);
    if (is_shared(c)) {
      if (start < b && b < start + chunk_size) {
        found = c;
        break;
      }
      newer_shared = c;
    } else if (b == start + header_size) {
      found = c;
      break;
    }
  }
  if (found == nullptr) abort();  // not an object of this allocator: the list cannot be trusted

  chunk *c = static_cast<chunk *>(o->newest_chunk);
  if (!is_shared(found)) {
    // Back to the state just before the separate chunk was made.
    char *resume = found->saved_next_free;
    for (;;) {
      chunk *older = c->older;
      bool last = c == found;
      free(c);
      c = older;
      if (last) break;
    }
    o->newest_chunk = c;
    while (!is_shared(c)) c = c->older;
    o->next_free = resume;
    o->bytes_left = space_to_end(c, resume);
    return;
  }

  if (c != found) {
    // Every chunk down to the nearest newer shared chunk was made after
    // BLOCK.
    if (newer_shared != nullptr)
      for (;;) {
        chunk *older = c->older;
        bool last = c == newer_shared;
        free(c);
        c = older;
        if (last) break;
      }
    // Only separate chunks made while FOUND was current remain; those
    // made after BLOCK saved a higher next_free.
    while (c != found && reinterpret_cast<uintptr_t>(c->saved_next_free) > b) {
      chunk *older = c->older;
      free(c);
      c = older;
    }
    o->newest_chunk = c;
  }
  o->next_free = static_cast<char *>(block);
  o->bytes_left = space_to_end(found, static_cast<char *>(block));
}
