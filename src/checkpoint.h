// Checkpoint files' .Call entry points (checkpoint.cpp).
#ifndef OSTRABIN_CHECKPOINT_H
#define OSTRABIN_CHECKPOINT_H

#include <Rinternals.h>

extern "C" {

/**
 * The hash of a list of vectors (raw, logical, integer, double, character,
 * NULL): each one's type, length and little-endian bytes (strings as UTF-8,
 * each ended by a zero), as 16 hexadecimal digits.
 */
SEXP ostrabinHash(SEXP parts);

/**
 * Writes the bytes of a list of raw, logical, integer and double vectors to
 * the file `path` (created or replaced), little-endian, then a 32-byte
 * trailer: "OSTRAEND", the number of bytes before it as a little-endian
 * double and their hash as 16 hexadecimal digits.
 * @return list(bytes = the file's size, hash = the hash in the trailer)
 */
SEXP ostrabinWriteFile(SEXP path, SEXP parts);

/**
 * A double vector of which at least half the entries are zero (all bits
 * zero), as list(bits, values): a raw vector with bit i % 8 of byte i / 8
 * set where entry i is not, and the other entries in order; NULL for any
 * other vector.
 */
SEXP ostrabinSparse(SEXP x);

/** The hash of the first `bytes` bytes of the file `path`; NA if shorter. */
SEXP ostrabinFileHash(SEXP path, SEXP bytes);

}  // extern "C"

#endif
