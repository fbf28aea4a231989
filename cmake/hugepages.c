// Preloaded into the compiler and the linker of a build with QEL_QUICK_BUILD
// (cmake/quick_build.cmake), never into the service or a test: asks for transparent huge pages
// for every anonymous mapping the process makes, the compiler's working memory among them. What
// is compiled is the same.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static mmap_fn real;
  if (real == NULL) real = (mmap_fn)dlsym(RTLD_NEXT, "mmap");
  void* p = real(addr, len, prot, flags, fd, off);
  // Advice only: a kernel without huge pages refuses it, and the mapping stays as it was.
  if (p != MAP_FAILED && (flags & MAP_ANONYMOUS)) madvise(p, len, MADV_HUGEPAGE);
  return p;
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off)
    __attribute__((alias("mmap")));
