/*
 * An exact-size R_alloc for the memory checkers.
 *
 * R serves R_alloc from its own heap: a block of n bytes is a raw vector of
 * n + 1 bytes rounded up to whole doubles, and blocks of up to 128 bytes come
 * from pages shared with other small vectors.  A write one element past the
 * end of such a block lands in R's own memory, where neither AddressSanitizer
 * nor valgrind sees anything wrong.  This replacement gives every block its
 * own malloc of exactly n bytes, so the first byte past the end is a redzone
 * (ASan) or unaddressable (valgrind) at every size.
 *
 * Lifetime follows R's transient stack.  Each block leaves a small marker on
 * the real stack (a real R_alloc of one byte), and vmaxget hands out R's
 * own tokens, so any code that stores a token, inside R or out, restores
 * exactly what it would have restored without this file.  A block is freed
 * as soon as its marker is no longer on R's stack: that is checked on every
 * R_alloc, vmaxget and vmaxset, which covers R releasing a .C call's memory
 * and the vmaxget/vmaxset pairs of test drivers.  R itself sometimes resets
 * the stack without calling vmaxset; the blocks above are then freed at the
 * next call that comes here, so nothing live is ever freed early.
 *
 * Use: LD_PRELOAD (after the sanitizer runtime) into R, or link into a test
 * binary that embeds R.  libR calls R_alloc, vmaxget and vmaxset through its
 * PLT, so R's internal users get exact blocks too.  The real functions and
 * R's data are looked up at run time: the file has no link-time dependency on
 * libR, which lets the same object be preloaded into processes (such as the
 * valgrind launcher) that never load R.
 *
 * EXACT_ALLOC_VERBOSE=1 prints the number of blocks served at exit.
 * EXACT_ALLOC_FILL=<byte> (or exact_alloc_fill() from a linked test) fills
 * every new block with that byte: R's blocks are uninitialised, and running
 * a routine twice with different fillings shows whether it reads scratch it
 * never wrote.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void *SEXP_;
typedef char *(*alloc_fn)(size_t, int);
typedef void *(*vmaxget_fn)(void);
typedef void (*vmaxset_fn)(const void *);
typedef SEXP_ (*attrib_fn)(SEXP_);
typedef void (*error_fn)(const char *, ...);

struct block {
  void *token; /* R's stack top right after this block's marker was pushed */
  void *data;  /* the exact-size malloc */
};

static alloc_fn real_alloc;
static vmaxget_fn real_vmaxget;
static vmaxset_fn real_vmaxset;
static attrib_fn r_attrib;
static error_fn r_error;
static SEXP_ *r_nil;

static struct block *blocks;
static size_t depth, capacity;
static unsigned long served, freed;
static int fill = -1; /* the filling byte, or -1 to leave blocks as malloc gives them */

void exact_alloc_fill(int byte) { fill = byte < 0 ? -1 : (byte & 0xff); }

static void *need(const char *name, int next) {
  void *f = dlsym(next ? RTLD_NEXT : RTLD_DEFAULT, name);
  if (f == NULL) {
    fprintf(stderr, "exact_alloc: cannot find %s in the process\n", name);
    abort();
  }
  return f;
}

static void init(void) {
  if (real_alloc) return;
  real_vmaxget = (vmaxget_fn)need("vmaxget", 1);
  real_vmaxset = (vmaxset_fn)need("vmaxset", 1);
  r_attrib = (attrib_fn)need("ATTRIB", 0);
  r_error = (error_fn)need("Rf_error", 0);
  r_nil = (SEXP_ *)need("R_NilValue", 0);
  real_alloc = (alloc_fn)need("R_alloc", 1);
}

static void report(void) {
  const char *v = getenv("EXACT_ALLOC_VERBOSE");
  if (served && v && *v && strcmp(v, "0") != 0)
    fprintf(stderr, "exact_alloc: %lu blocks served, %lu freed, %lu live\n",
            served, freed, (unsigned long)depth);
}

__attribute__((constructor)) static void setup(void) {
  const char *f = getenv("EXACT_ALLOC_FILL");
  if (f && *f) exact_alloc_fill(atoi(f));
  atexit(report);
}

/* The block whose marker is `node`, or -1. */
static long owner(void *node) {
  if (node == NULL || node == *r_nil) return -1;
  for (size_t i = depth; i-- > 0;)
    if (blocks[i].token == node) return (long)i;
  return -1;
}

static void free_above(size_t keep) {
  while (depth > keep) {
    depth--;
    free(blocks[depth].data);
    blocks[depth].data = NULL;
    freed++;
  }
}

/* Frees every block whose marker R's stack no longer holds. */
static void prune(void) {
  if (depth == 0) return;
  void *top = real_vmaxget();
  if (top == blocks[depth - 1].token) return; /* the common case */
  long live = owner(top);
  if (live < 0 && top != NULL && top != *r_nil) {
    /* The top is a block this file did not serve: walk down to the newest
     * marker below it. */
    for (void *node = top; node != NULL && node != *r_nil;
         node = r_attrib(node)) {
      live = owner(node);
      if (live >= 0) break;
    }
  }
  free_above((size_t)(live + 1));
}

char *R_alloc(size_t nelem, int eltsize) {
  init();
  double dsize = (double)nelem * eltsize;
  if (!(dsize > 0)) return NULL; /* as R: no block for an empty request */
  prune();
  if (depth == capacity) {
    size_t more = capacity ? 2 * capacity : 1024;
    struct block *grown = realloc(blocks, more * sizeof *grown);
    if (grown == NULL) r_error("exact_alloc: out of memory");
    blocks = grown;
    capacity = more;
  }
  void *data = dsize < (double)SIZE_MAX / 2 ? malloc(nelem * (size_t)eltsize) : NULL;
  if (data == NULL)
    r_error("cannot allocate memory block of size %0.1f Gb",
            dsize / 1024.0 / 1024.0 / 1024.0);
  if (fill >= 0) memset(data, fill, nelem * (size_t)eltsize);
  real_alloc(1, 1); /* the marker */
  blocks[depth].token = real_vmaxget();
  blocks[depth].data = data;
  depth++;
  served++;
  return (char *)data;
}

void *vmaxget(void) {
  init();
  prune();
  return real_vmaxget();
}

void vmaxset(const void *token) {
  init();
  real_vmaxset(token);
  prune();
}
