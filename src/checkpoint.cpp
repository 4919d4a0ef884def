// Checkpoint files (R/checkpoint.R): the bytes of R's vectors written to a
// file and hashed in one pass, the hash of a file's leading bytes, and the
// fingerprint of a data set.  Everything runs on R's thread but the hash of
// a file being written, which a second thread computes from the vectors'
// memory alone.
//
// The files are little-endian whatever the machine: a vector's bytes are its
// values' little-endian bytes, swapped on a big-endian machine.  The hash is
// a 64-bit, four-lane multiply-rotate hash of that byte stream (the layout
// of xxHash64), written as 16 hexadecimal digits: it tells damaged bytes
// from intact ones, and one data set from another; it is no signature.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <R.h>
#include <Rinternals.h>

#include "checkpoint.h"
#include "guard.h"

namespace {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

bool bigEndian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 0;
}

const bool kBigEndian = bigEndian();

// The little-endian 64- and 32-bit words at p.
inline std::uint64_t word64(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return kBigEndian ? __builtin_bswap64(v) : v;
}
inline std::uint64_t word32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return kBigEndian ? __builtin_bswap32(v) : v;
}

inline std::uint64_t mix(std::uint64_t acc, std::uint64_t in) {
  acc += in * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}

inline std::uint64_t merge(std::uint64_t h, std::uint64_t v) {
  h ^= mix(0, v);
  return h * P1 + P4;
}

// A hash fed in pieces of any size: the same value as for the bytes all at
// once.
class Hasher {
 public:
  Hasher() : v1_(P1 + P2), v2_(P2), v3_(0), v4_(0 - P1), total_(0), held_(0) {}

  void update(const void *data, std::size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    total_ += n;
    if (held_) {
      std::size_t take = std::min(n, sizeof(buffer_) - held_);
      std::memcpy(buffer_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < sizeof(buffer_)) return;
      stripe(buffer_);
      held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(buffer_, p, n);
    held_ = n;
  }

  std::uint64_t value() const {
    std::uint64_t h;
    if (total_ >= 32) {
      h = rotl(v1_, 1) + rotl(v2_, 7) + rotl(v3_, 12) + rotl(v4_, 18);
      h = merge(h, v1_);
      h = merge(h, v2_);
      h = merge(h, v3_);
      h = merge(h, v4_);
    } else {
      h = v3_ + P5;
    }
    h += total_;
    const unsigned char *p = buffer_;
    std::size_t n = held_;
    for (; n >= 8; p += 8, n -= 8) h = rotl(h ^ mix(0, word64(p)), 27) * P1 + P4;
    if (n >= 4) {
      h = rotl(h ^ (word32(p) * P1), 23) * P2 + P3;
      p += 4;
      n -= 4;
    }
    for (; n > 0; p++, n--) h = rotl(h ^ (*p * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
  }

 private:
  void stripe(const unsigned char *p) {
    v1_ = mix(v1_, word64(p));
    v2_ = mix(v2_, word64(p + 8));
    v3_ = mix(v3_, word64(p + 16));
    v4_ = mix(v4_, word64(p + 24));
  }

  std::uint64_t v1_, v2_, v3_, v4_, total_;
  unsigned char buffer_[32];
  std::size_t held_;
};

SEXP hexOf(std::uint64_t h) {
  char out[17];
  std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
  return Rf_mkString(out);
}

// The bytes of an atomic vector in pieces of at most `chunk` bytes, as they
// go to a file: little-endian values, swapped into `scratch` on a big-endian
// machine.  Calls use(pointer, size) for each piece.
template <typename Use>
void eachPiece(SEXP x, std::vector<unsigned char> &scratch, std::size_t chunk,
               Use use) {
  std::size_t width;
  const unsigned char *p;
  switch (TYPEOF(x)) {
    case RAWSXP:
      width = 1;
      p = RAW(x);
      break;
    case LGLSXP:
      width = sizeof(int);
      p = reinterpret_cast<const unsigned char *>(LOGICAL(x));
      break;
    case INTSXP:
      width = sizeof(int);
      p = reinterpret_cast<const unsigned char *>(INTEGER(x));
      break;
    case REALSXP:
      width = sizeof(double);
      p = reinterpret_cast<const unsigned char *>(REAL(x));
      break;
    default:
      Rf_error("a checkpoint writes raw, logical, integer and double vectors only");
  }
  std::size_t bytes = static_cast<std::size_t>(Rf_xlength(x)) * width;
  bool swap = width > 1 && kBigEndian;
  chunk -= chunk % 8;
  for (std::size_t at = 0; at < bytes; at += chunk) {
    std::size_t n = std::min(chunk, bytes - at);
    if (!swap) {
      use(p + at, n);
      continue;
    }
    scratch.resize(n);
    for (std::size_t i = 0; i < n; i += width)
      for (std::size_t b = 0; b < width; b++)
        scratch[i + b] = p[at + i + width - 1 - b];
    use(scratch.data(), n);
  }
}

constexpr std::size_t kChunk = std::size_t(1) << 20;

const char *pathOf(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING)
    Rf_error("the path must be one string");
  return R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
}

}  // namespace

// The entries run their bodies through guarded(): a failed allocation in
// the library becomes an R error.
extern "C" {

static SEXP hashParts(SEXP parts) {
  if (TYPEOF(parts) != VECSXP) Rf_error("parts must be a list");
  Hasher h;
  std::vector<unsigned char> scratch;
  for (R_xlen_t i = 0; i < Rf_xlength(parts); i++) {
    SEXP x = VECTOR_ELT(parts, i);
    // Each part's type and length first, so that parts cannot trade values.
    unsigned char head[12];
    std::uint32_t type = static_cast<std::uint32_t>(TYPEOF(x));
    std::uint64_t n = static_cast<std::uint64_t>(Rf_xlength(x));
    for (int b = 0; b < 4; b++) head[b] = static_cast<unsigned char>(type >> (8 * b));
    for (int b = 0; b < 8; b++) head[4 + b] = static_cast<unsigned char>(n >> (8 * b));
    h.update(head, sizeof(head));
    if (TYPEOF(x) == NILSXP) continue;
    if (TYPEOF(x) == STRSXP) {
      // Each string's UTF-8 bytes and a terminating zero; NA as one byte 0xff
      // (never in UTF-8 text) and its zero.
      for (R_xlen_t j = 0; j < Rf_xlength(x); j++) {
        SEXP s = STRING_ELT(x, j);
        if (s == NA_STRING) {
          const unsigned char na[2] = {0xff, 0};
          h.update(na, 2);
        } else {
          const char *c = Rf_translateCharUTF8(s);
          h.update(c, std::strlen(c) + 1);
        }
      }
      continue;
    }
    eachPiece(x, scratch, kChunk, [&](const unsigned char *p, std::size_t m) {
      h.update(p, m);
    });
  }
  return hexOf(h.value());
}

static SEXP sparseLayout(SEXP x) {
  if (TYPEOF(x) != REALSXP) return R_NilValue;
  const double *v = REAL(x);
  std::size_t n = static_cast<std::size_t>(Rf_xlength(x));
  auto zero = [v](std::size_t i) {
    std::uint64_t w;
    std::memcpy(&w, v + i, 8);
    return w == 0;
  };
  // Vectors whose first entries are mostly nonzero are not looked at
  // further.
  std::size_t head = std::min<std::size_t>(n, 1024), zeros = 0;
  for (std::size_t i = 0; i < head; i++) zeros += zero(i);
  if (n < 64 || 4 * zeros < head) return R_NilValue;
  for (std::size_t i = head; i < n; i++) zeros += zero(i);
  if (2 * zeros < n) return R_NilValue;
  SEXP bits = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>((n + 7) / 8)));
  SEXP values = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n - zeros)));
  unsigned char *b = RAW(bits);
  double *out = REAL(values);
  std::memset(b, 0, (n + 7) / 8);
  for (std::size_t i = 0, k = 0; i < n; i++)
    if (!zero(i)) {
      b[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
      out[k++] = v[i];
    }
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, bits);
  SET_VECTOR_ELT(res, 1, values);
  UNPROTECT(3);
  return res;
}

static SEXP writeParts(SEXP path, SEXP parts) {
  if (TYPEOF(parts) != VECSXP) Rf_error("parts must be a list");
  for (R_xlen_t i = 0; i < Rf_xlength(parts); i++) {
    int t = TYPEOF(VECTOR_ELT(parts, i));
    if (t != RAWSXP && t != LGLSXP && t != INTSXP && t != REALSXP)
      Rf_error("a checkpoint writes raw, logical, integer and double vectors only");
  }
  const char *name = pathOf(path);
  std::FILE *f = std::fopen(name, "wb");
  if (!f) Rf_error("cannot open %s for writing", name);
  Hasher h;
  double written = 0;
  bool ok = true;
  if (!kBigEndian) {
    // The bytes are the vectors' own: one thread hashes them while this one
    // writes them (the hash costs about a third of the write).  The spans
    // are taken here, on R's thread; the hashing thread reads memory only.
    std::vector<std::pair<const unsigned char *, std::size_t>> spans;
    std::vector<unsigned char> none;
    for (R_xlen_t i = 0; i < Rf_xlength(parts); i++)
      eachPiece(VECTOR_ELT(parts, i), none, ~std::size_t(0),
                [&](const unsigned char *p, std::size_t m) {
                  spans.emplace_back(p, m);
                });
    auto hashAll = [&h, &spans]() {
      for (const auto &sp : spans) h.update(sp.first, sp.second);
    };
    std::thread hasher;
    bool threaded = true;
    try {
      hasher = std::thread(hashAll);
    } catch (...) {
      threaded = false;
    }
    for (const auto &sp : spans) {
      for (std::size_t at = 0; ok && at < sp.second; at += kChunk) {
        std::size_t m = std::min(kChunk, sp.second - at);
        ok = std::fwrite(sp.first + at, 1, m, f) == m;
      }
      if (!ok) break;
      written += static_cast<double>(sp.second);
    }
    if (threaded) hasher.join();
    else hashAll();
  } else {
    std::vector<unsigned char> scratch;
    for (R_xlen_t i = 0; i < Rf_xlength(parts) && ok; i++)
      eachPiece(VECTOR_ELT(parts, i), scratch, kChunk,
                [&](const unsigned char *p, std::size_t m) {
                  if (!ok) return;
                  h.update(p, m);
                  ok = std::fwrite(p, 1, m, f) == m;
                  written += static_cast<double>(m);
                });
  }
  // The trailer: a mark, the number of bytes before it (a little-endian
  // double) and their hash.
  if (ok) {
    unsigned char trailer[32];
    std::memcpy(trailer, "OSTRAEND", 8);
    std::uint64_t bits;
    std::memcpy(&bits, &written, 8);
    for (int b = 0; b < 8; b++) trailer[8 + b] = static_cast<unsigned char>(bits >> (8 * b));
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx",
                  static_cast<unsigned long long>(h.value()));
    std::memcpy(trailer + 16, hex, 16);
    ok = std::fwrite(trailer, 1, sizeof(trailer), f) == sizeof(trailer);
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) Rf_error("cannot write %s", name);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(written + 32));
  SET_VECTOR_ELT(out, 1, hexOf(h.value()));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("bytes"));
  SET_STRING_ELT(names, 1, Rf_mkChar("hash"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

static SEXP hashFile(SEXP path, SEXP bytes) {
  const char *name = pathOf(path);
  double want = Rf_asReal(bytes);
  if (!(want >= 0) || want > 9007199254740992.0)
    Rf_error("bytes must be a non-negative number");
  std::FILE *f = std::fopen(name, "rb");
  if (!f) Rf_error("cannot open %s", name);
  Hasher h;
  std::vector<unsigned char> buffer(kChunk);
  std::uint64_t left = static_cast<std::uint64_t>(want);
  bool ok = true;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    if (std::fread(buffer.data(), 1, n, f) != n) {
      ok = false;
      break;
    }
    h.update(buffer.data(), n);
    left -= n;
  }
  std::fclose(f);
  if (!ok) return Rf_ScalarString(NA_STRING);
  return hexOf(h.value());
}

SEXP ostrabinHash(SEXP parts) {
  return guarded([&] { return hashParts(parts); });
}

SEXP ostrabinSparse(SEXP x) {
  return guarded([&] { return sparseLayout(x); });
}

SEXP ostrabinWriteFile(SEXP path, SEXP parts) {
  return guarded([&] { return writeParts(path, parts); });
}

SEXP ostrabinFileHash(SEXP path, SEXP bytes) {
  return guarded([&] { return hashFile(path, bytes); });
}

}  // extern "C"
