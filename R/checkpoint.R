# Checkpoints: a run saved as its rounds complete, in a format of the
# package's own that holds numbers, strings and lists of them and nothing
# else, so that reading one never runs code from it, whoever wrote it.
#
# A checkpoint at `path` is a set of files in path's directory:
#   path                     the manifest: the data's dimensions and
#                            fingerprint, the name, size and hash of each
#                            file below, and the run's sampling time so far
#   path.settings-<hash>     the run's settings, seeds and call
#   path.data-<fingerprint>  the data the run works on, at its scale
#   path.chain<c>-<hash>     chain c: its pieces' states, running sums and
#                            generator states, and its kept draws
# The settings and the data are written once per session (the first time
# the run is saved), a chain's file when that chain has finished a round
# (every shard of it), and the manifest after each of these.  Every file is
# written under a name ending in ".partial" and renamed into place; the
# parts are named by their contents' hash, so that the manifest in place
# always names files that exist, and the files no manifest names any more
# (those of earlier rounds, and partial files a crash left) are removed once
# the new manifest is in place.
#
# A file is a 24-byte header ("OSTRABIN", its kind in 8 bytes, the format's
# version and a zero as little-endian 32-bit integers), one value, and the
# 32-byte trailer the native writer adds (src/checkpoint.cpp): "OSTRAEND",
# the number of bytes before it and their hash.  A value is a 16-byte head
# (its type, a 32-bit integer; its length, a double; a 32-bit mask: 1, 2
# and 4 when names, dim and dimnames follow, 8 for a sparse double vector)
# and its body:
#   NULL                     nothing
#   logical, integer         32-bit integers
#   double                   64-bit doubles; sparse (at least half of them
#                            zero): a bit for each, set where it is not zero
#                            (ceiling(n / 8) bytes), then those in order
#   character                the number of NA entries and their positions
#                            (32-bit integers), then every string in UTF-8
#                            ended by a zero byte (NA as "")
#   list                     its values
# then its names (a character value), dim (an integer value) and dimnames (a
# list value), as the mask says.  Everything is little-endian.  The reader
# refuses a value whose length is larger than the bytes left could hold (a
# sparse vector's bits included), so that no size read from a file
# allocates more than a small multiple of the file's size.
#
# Reading checks the bytes (size and hash of every file: a mismatch is
# "damaged"), then the contents against each other (validate.R,
# checkSavedConfig() and checkSavedChain()), and rebuilds the run from the
# checked parts: what the run derives (shards, kept positions, routines) is
# derived again, never read.

checkpointVersion <- 3L  # 3: the running sums of the slab probabilities
checkpointFormat <- "ostrabin-checkpoint-4"
# The format before groups could differ in size, still read: its data have
# one T and one set of offsets for both groups.
oneSizeFormat <- "ostrabin-checkpoint-3"

# Values: their type codes, and the fewest bytes each element takes.
valueTypes <- c("NULL", "logical", "integer", "double", "character", "list")
elementBytes <- c(0, 4, 4, 8, 1, 16)

# Vectors of more elements than this go to the native writer as they are;
# smaller ones are turned into bytes here.
directLength <- 4096L

# Values nested deeper than this are refused.
maxDepth <- 32L

# ---- Writing ---------------------------------------------------------------

# The pieces of a file's bytes: raw vectors, and atomic vectors the writer
# takes as they are.
byteParts <- function() {
  acc <- new.env(parent = emptyenv())
  acc$parts <- vector("list", 64L)
  acc$n <- 0L
  acc
}

addPart <- function(acc, x) {
  if (acc$n == length(acc$parts)) length(acc$parts) <- 2L * acc$n
  acc$n <- acc$n + 1L
  acc$parts[[acc$n]] <- x
}

partsOf <- function(acc) acc$parts[seq_len(acc$n)]

le <- function(x, size) {
  if (length(x)) writeBin(as.vector(x), raw(), size = size, endian = "little")
  else raw()
}

valueHead <- function(type, n, mask) {
  c(le(match(type, valueTypes) - 1L, 4L), le(as.double(n), 8L),
    le(as.integer(mask), 4L))
}

# A value's bytes into acc.  Only the types above, with names, dim and
# dimnames, are written: anything else is a fault of the caller.
encodeValue <- function(x, acc) {
  type <- if (is.null(x)) "NULL"
          else if (is.list(x) && !is.object(x)) "list"
          else if (is.atomic(x)) typeof(x)
          else NA
  a <- attributes(x)
  if (!type %in% valueTypes || length(setdiff(names(a), c("names", "dim", "dimnames"))))
    stop(sprintf("a checkpoint cannot hold %s", describeType(x)), call. = FALSE)
  mask <- (!is.null(a$names)) + 2L * (!is.null(a$dim)) + 4L * (!is.null(a$dimnames))
  n <- length(x)
  sparse <- if (type == "double" && n >= 64L) .Call(C_ostrabinSparse, x)
  addPart(acc, valueHead(type, n, mask + 8L * !is.null(sparse)))
  if (!is.null(sparse)) {
    addPart(acc, sparse[[1L]])
    addPart(acc, if (length(sparse[[2L]]) > directLength) sparse[[2L]]
                 else le(sparse[[2L]], 8L))
  } else switch(type,
    "NULL" = NULL,
    logical = , integer = addPart(acc, if (n > directLength) x
                                       else le(as.integer(x), 4L)),
    double = addPart(acc, if (n > directLength) x else le(x, 8L)),
    character = {
      na <- which(is.na(x))
      s <- enc2utf8(as.vector(x))
      s[na] <- ""
      addPart(acc, c(le(length(na), 4L), le(na, 4L),
                     if (n) writeBin(s, raw())))
    },
    list = for (v in x) encodeValue(v, acc))
  if (!is.null(a$names)) encodeValue(as.character(a$names), acc)
  if (!is.null(a$dim)) encodeValue(as.integer(a$dim), acc)
  if (!is.null(a$dimnames)) encodeValue(unname(a$dimnames), acc)
  invisible()
}

fileHeader <- function(kind) {
  tag <- charToRaw(kind)
  c(charToRaw("OSTRABIN"), tag, raw(8L - length(tag)),
    le(c(checkpointVersion, 0L), 4L))
}

# Writes `value` as a file of `kind` under file.partial, then renames it to
# file, or to file-<hash> with `hashed`; returns its name, size and hash.
writeCheckpointFile <- function(file, kind, value, hashed = FALSE) {
  acc <- byteParts()
  addPart(acc, fileHeader(kind))
  encodeValue(value, acc)
  tmp <- paste0(file, ".partial")
  written <- tryCatch(.Call(C_ostrabinWriteFile, tmp, partsOf(acc)),
                      error = function(e) ostrabinError(sprintf(
                        "cannot write the checkpoint %s: %s",
                        dQuote(file, FALSE), conditionMessage(e))))
  if (hashed) file <- paste0(file, "-", written$hash)
  if (!file.rename(tmp, file))
    ostrabinError(sprintf("cannot write the checkpoint %s", dQuote(file, FALSE)))
  list(file = basename(file), bytes = written$bytes, hash = written$hash)
}

# Writes a part of the checkpoint at `path`: under path + suffix + `named`,
# or, when `named` is NULL, under path + suffix + "-" + its contents' hash.
writeCheckpointPart <- function(path, kind, value, suffix, named = NULL) {
  writeCheckpointFile(paste0(path, suffix, named), kind, value,
                      hashed = is.null(named))
}

# What the manifest holds of the run's configuration; the rest is derived
# from it when the run is read back.
savedConfigFields <- c("variant", "score", "learn", "threads", "scaleExponent",
                       "hyperprior", "iter", "burnin", "thin", "chains",
                       "SigmaAlpha", "slabProb", "slabWeight", "priorScale",
                       "priorDf", "rngKind", "units", "shardSize", "roundIter",
                       "keepState", "generator")

# The settings as they go into the settings file.  A fit made before the
# generator could be chosen drew from R's; one made before the effect step
# could be chosen has none (integratedChain()), and keeps its own.
savedConfig <- function(cfg) {
  if (is.null(cfg$generator)) cfg$generator <- "R"
  c(cfg[savedConfigFields], if (isTRUE(cfg$sweepHyper)) list(sweepHyper = TRUE),
    if (!is.null(cfg$effectStep)) list(effectStep = cfg$effectStep))
}

# Chain c as it goes into its file: its pieces' states, sums and generator
# states, and its kept draws so far, block by block over all its units.
chainValue <- function(run, c) {
  ch <- run$chains[[c]]
  draws <- lapply(chainDraws(ch, run$cfg), function(d) {
    attr(d, "dimnames") <- NULL
    d
  })
  list(chain = as.integer(c), status = ch$status, done = ch$done,
       retries = roundRetries(ch), backendFailure = isTRUE(ch$backendFailure),
       seconds = ch$seconds, message = ch$message,
       failedAt = ch$failedAt, failure = ch$failure, hyperRng = ch$hyperRng,
       hyperSums = ch$hyperSums, draws = draws,
       # A piece out on a worker may wait in a file (run.R).
       pieces = lapply(seq_along(ch$pieces), function(s) {
         p <- loadPiece(ch$pieces[[s]])
         # A piece that has not started has no running sums yet.
         if (is.null(p$sums))
           p$sums <- zeroSums(shardLength(run, s), run$cfg$K,
                              run$cfg$variant == "shift")
         list(done = p$done,
              state = p$state[intersect(c("beta", "alpha", "S", "alfa0"),
                                        names(Filter(Negate(is.null), p$state)))],
              sums = p$sums, hyper = p$hyper, hyperSums = p$hyperSums,
              rng = p$rng)
       }))
}

# The data as they go into their file.
dataValue <- function(data) {
  list(Y0 = data$Y0, Y1 = data$Y1, G = data$G, K = data$K, T0 = data$T0,
       T1 = data$T1, offsets0 = data$offsets0, offsets1 = data$offsets1,
       lambda = data$lambda, unitNames = data$unitNames)
}

# Saves the run at path: the settings and the data if this session has not
# yet written them, chain c and every chain this session has not yet
# written, then the manifest; removes the files it no longer names.  `log` (NULL at first)
# records what this session wrote; the updated log is returned.
writeCheckpoint <- function(run, data, path, c, log = NULL,
                            seconds = run$seconds) {
  if (is.null(log) || !identical(log$path, path))
    log <- list(path = path, data = NULL,
                chains = vector("list", length(run$chains)))
  fingerprint <- run$dataCheck$hash
  if (is.null(log$data) || !identical(log$fingerprint, fingerprint)) {
    log$data <- writeCheckpointPart(path, "data", dataValue(data), ".data-",
                                    named = fingerprint)
    log$fingerprint <- fingerprint
  }
  for (k in seq_along(run$chains))
    if (k == c || is.null(log$chains[[k]]))
      log$chains[[k]] <- writeCheckpointPart(path, "chain", chainValue(run, k),
                                             paste0(".chain", k))
  if (is.null(log$settings))
    log$settings <- writeCheckpointPart(path, "settings", list(
      cfg = c(savedConfig(run$cfg), list(keep = names(run$cfg$kept))),
      seeds = run$seeds, call = callTree(run$call), seconds = run$seconds),
      ".settings")
  manifest <- list(
    format = checkpointFormat, settings = log$settings,
    data = c(log$data, list(G = run$dataCheck$G, K = run$dataCheck$K,
                            T0 = run$dataCheck$T0, T1 = run$dataCheck$T1,
                            fingerprint = fingerprint)),
    chains = log$chains, seconds = if (is.null(seconds)) 0 else seconds)
  writeCheckpointFile(path, "run", manifest)
  removeStaleParts(path, c(log$settings$file, log$data$file,
                           vapply(log$chains, `[[`, "", "file")))
  log
}

# The files of the checkpoint at path that are not among `keep`: parts of
# earlier rounds and runs, and partial files.
removeStaleParts <- function(path, keep) {
  dir <- dirname(path)
  base <- paste0(basename(path), ".")
  files <- list.files(dir, all.files = TRUE, no.. = TRUE)
  files <- files[startsWith(files, base)]
  rest <- substring(files, nchar(base) + 1L)
  ours <- grepl(paste0("^((settings|data|chain[0-9]+)(-[0-9a-f]{16})?",
                       "(\\.partial)?|partial)$"), rest)
  stale <- setdiff(files[ours], keep)
  if (length(stale)) unlink(file.path(dir, stale))
  invisible()
}

# ---- The call ----------------------------------------------------------------

# A call as lists of plain values: a symbol as list(symbol = name), a call
# as list(call = its elements, tags = their names), a constant as
# list(value = it).  Anything else given inline (an object passed through
# do.call(), say) is kept as the symbol `<object>`.
callTree <- function(x, depth = 0L) {
  if (is.symbol(x)) return(list(symbol = as.character(x)))
  if (is.call(x) && depth < maxDepth) {
    parts <- as.list(x)
    return(list(call = lapply(seq_along(parts), function(i)
      if (identical(parts[i], list(quote(expr = )))) list(symbol = "")
      else callTree(parts[[i]], depth + 1L)),
      tags = names(parts)))
  }
  plain <- is.null(x) || (is.atomic(x) && typeof(x) %in% valueTypes &&
                            all(names(attributes(x)) %in% "names"))
  if (plain) list(value = x) else list(symbol = "<object>")
}

# The call back from callTree()'s lists; NULL if they are not such lists.
treeCall <- function(t) {
  x <- tryCatch(treeElement(t, 0L), error = function(e) NULL)
  if (is.null(x) || !is.call(x[[1L]])) NULL else x[[1L]]
}

# One element of a call as a list of length one (the empty argument of
# x[, 1] cannot stand alone); NULL if t is not a tree.
treeElement <- function(t, depth) {
  if (!is.list(t) || !length(t) || is.null(names(t)) || depth > maxDepth)
    return(NULL)
  switch(names(t)[1L],
    symbol = {
      s <- t$symbol
      if (!is.character(s) || length(s) != 1L || is.na(s)) NULL
      else if (nzchar(s)) list(as.name(s))
      else list(quote(expr = ))
    },
    value = {
      v <- t$value
      if (is.null(v) || (is.atomic(v) &&
                         all(names(attributes(v)) %in% "names"))) list(v)
    },
    call = {
      if (!is.list(t$call) || !length(t$call)) return(NULL)
      parts <- vector("list", length(t$call))
      for (i in seq_along(parts)) {
        p <- treeElement(t$call[[i]], depth + 1L)
        if (is.null(p)) return(NULL)
        parts[i] <- p
      }
      out <- as.call(parts)
      if (!is.null(t$tags)) {
        if (!is.character(t$tags) || length(t$tags) != length(parts))
          return(NULL)
        names(out) <- t$tags
      }
      list(out)
    },
    NULL)
}

# ---- Reading -------------------------------------------------------------

# A reader of the payload of `file`: its connection and the bytes left.
payloadReader <- function(file, bytes) {
  r <- new.env(parent = emptyenv())
  r$con <- file(file, "rb")
  r$left <- bytes
  r
}

# n elements of `what` (size bytes each), or a refusal if fewer are left.
readElements <- function(r, what, n, size) {
  if (n * size > r$left) checkpointFault("a value runs past the end of its file")
  out <- vector(switch(what, raw = "raw", integer = "integer",
                       logical = "logical", double = "double"), 0L)
  step <- 2^27
  while (length(out) < n) {
    k <- min(step, n - length(out))
    x <- if (what == "raw") readBin(r$con, "raw", k)
         else readBin(r$con, what, k, size = size, endian = "little")
    if (length(x) != k) checkpointFault("a value runs past the end of its file")
    out <- if (length(out)) c(out, x) else x
  }
  r$left <- r$left - n * size
  out
}

# A double vector of n entries from the bits of its nonzero entries and
# their values (ostrabinSparse()); the others are zero.
readSparse <- function(r, n) {
  bits <- readElements(r, "raw", ceiling(n / 8), 1L)
  set <- as.logical(rawToBits(bits))
  if (any(set[-seq_len(n)]))
    checkpointFault("a sparse vector's bits do not fit it")
  at <- which(set)
  x <- double(n)
  x[at] <- readElements(r, "double", length(at), 8L)
  x
}

readStrings <- function(r, n) {
  if (n > r$left) checkpointFault("a value runs past the end of its file")
  s <- if (n > 0) readBin(r$con, "character", n) else character()
  used <- sum(nchar(s, type = "bytes")) + length(s)
  if (length(s) != n || used > r$left)
    checkpointFault("a value runs past the end of its file")
  r$left <- r$left - used
  if (!all(validUTF8(s))) checkpointFault("a string is not valid UTF-8")
  Encoding(s) <- "UTF-8"
  s
}

# The next value of the reader: only the types above, with names, dim and
# dimnames of the right lengths.
readValue <- function(r, depth = 0L) {
  if (depth > maxDepth) checkpointFault("values nested too deeply")
  type <- readElements(r, "integer", 1L, 4L)
  n <- readElements(r, "double", 1L, 8L)
  mask <- readElements(r, "integer", 1L, 4L)
  if (is.na(type) || type < 0L || type >= length(valueTypes))
    checkpointFault("a value of unknown type")
  type <- valueTypes[type + 1L]
  if (is.na(mask) || mask < 0L || mask > 15L || (type == "NULL" && mask != 0L))
    checkpointFault("a value with unknown attributes")
  sparse <- bitwAnd(mask, 8L) != 0L
  if (sparse && type != "double")
    checkpointFault("a sparse vector that is not one of doubles")
  # A sparse vector takes at least a bit for each entry.
  if (!is.finite(n) || n < 0 || n != round(n) ||
      (if (sparse) ceiling(n / 8) else n * elementBytes[match(type, valueTypes)]) >
        r$left || (type == "NULL" && n != 0))
    checkpointFault("a value's length does not fit its file")
  x <- if (sparse) readSparse(r, n) else switch(type,
    "NULL" = NULL,
    logical = as.logical(readElements(r, "integer", n, 4L)),
    integer = readElements(r, "integer", n, 4L),
    double = readElements(r, "double", n, 8L),
    character = {
      m <- readElements(r, "integer", 1L, 4L)
      if (is.na(m) || m < 0L || m > n)
        checkpointFault("a string vector's NA count does not fit it")
      na <- readElements(r, "integer", m, 4L)
      if (anyNA(na) || any(na < 1L | na > n))
        checkpointFault("a string vector's NA positions do not fit it")
      s <- readStrings(r, n)
      s[na] <- NA_character_
      s
    },
    list = {
      out <- vector("list", n)
      for (i in seq_len(n)) {
        v <- readValue(r, depth + 1L)
        if (!is.null(v)) out[[i]] <- v
      }
      out
    })
  if (bitwAnd(mask, 1L)) {
    nm <- readValue(r, depth + 1L)
    if (!is.character(nm) || length(nm) != n || !is.null(attributes(nm)))
      checkpointFault("a value's names do not fit it")
    names(x) <- nm
  }
  if (bitwAnd(mask, 2L)) {
    d <- readValue(r, depth + 1L)
    if (!is.integer(d) || !length(d) || anyNA(d) || any(d < 0L) ||
        !is.null(attributes(d)) || prod(as.double(d)) != n)
      checkpointFault("a value's dimensions do not fit it")
    dim(x) <- d
  }
  if (bitwAnd(mask, 4L)) {
    dn <- readValue(r, depth + 1L)
    if (is.null(dim(x)) || !is.list(dn) || length(dn) != length(dim(x)) ||
        !is.null(attributes(dn)) ||
        !all(vapply(seq_along(dn), function(i) is.null(dn[[i]]) ||
          (is.character(dn[[i]]) && length(dn[[i]]) == dim(x)[i] &&
             is.null(attributes(dn[[i]]))), NA)))
      checkpointFault("a value's dimnames do not fit it")
    dimnames(x) <- dn
  }
  x
}

# A refusal of what a file holds, raised as a condition that readCheckpoint()
# turns into the error naming the checkpoint.
checkpointFault <- function(msg, damaged = FALSE) {
  stop(structure(class = c(if (damaged) "ostrabin_checkpoint_damaged",
                           "ostrabin_checkpoint_fault", "error", "condition"),
                 list(message = msg, call = NULL)))
}

# The value in a checkpoint file of `kind`, after its size and hash are
# checked against `expect` (list(bytes, hash), from the manifest; NULL for
# the manifest itself).
readCheckpointFile <- function(file, kind, expect = NULL) {
  if (!file.exists(file) || dir.exists(file))
    checkpointFault(sprintf("its file %s is missing", basename(file)), TRUE)
  size <- file.size(file)
  if (!is.null(expect) && !identical(as.double(size), as.double(expect$bytes)))
    checkpointFault(sprintf("its file %s has %s bytes, not the %s written",
                            basename(file), format(size), format(expect$bytes)),
                    TRUE)
  if (size < 56)
    checkpointFault(sprintf("its file %s is cut short", basename(file)), TRUE)
  con <- file(file, "rb")
  head <- readBin(con, "raw", 24L)
  seek(con, size - 32)
  tail <- readBin(con, "raw", 32L)
  close(con)
  if (!identical(head[1:8], charToRaw("OSTRABIN")))
    checkpointFault(sprintf("%s is not a file of an Ostrabin checkpoint",
                            basename(file)))
  got <- sub("\\s+$", "", rawToChar(head[9:16][head[9:16] != as.raw(0L)]))
  if (!identical(got, kind))
    checkpointFault(sprintf("%s holds a checkpoint's %s, not its %s",
                            basename(file), got, kind))
  version <- readBin(head[17:20], "integer", 1L, 4L, endian = "little")
  if (!identical(version, checkpointVersion))
    checkpointFault(sprintf(
      "%s is of checkpoint format version %d; this version of Ostrabin reads version %d",
      basename(file), version, checkpointVersion))
  bytes <- readBin(tail[9:16], "double", 1L, 8L, endian = "little")
  hash <- rawToChar(tail[17:32][tail[17:32] != as.raw(0L)])
  if (!identical(tail[1:8], charToRaw("OSTRAEND")) ||
      !identical(bytes, as.double(size - 32)))
    checkpointFault(sprintf("its file %s is cut short or overwritten",
                            basename(file)), TRUE)
  if (!identical(.Call(C_ostrabinFileHash, file, bytes), hash) ||
      (!is.null(expect) && !identical(hash, expect$hash)))
    checkpointFault(sprintf("the bytes of its file %s are not those written",
                            basename(file)), TRUE)
  r <- payloadReader(file, bytes - 24)
  on.exit(close(r$con))
  readBin(r$con, "raw", 24L)
  value <- readValue(r)
  if (r$left != 0)
    checkpointFault(sprintf("%s holds more than one value", basename(file)))
  value
}

# Whether the file starts as R's serialization does (saveRDS() without
# compression, or compressed by gzip, bzip2 or xz): the format of earlier
# versions of the package.
isSerialized <- function(file) {
  con <- file(file, "rb")
  on.exit(close(con))
  b <- readBin(con, "raw", 6L)
  if (length(b) < 2L) return(FALSE)
  magic <- list(charToRaw("X\n"), charToRaw("A\n"), charToRaw("B\n"),
                as.raw(c(0x1f, 0x8b)), charToRaw("BZh"),
                as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a)))
  any(vapply(magic, function(m) identical(b[seq_along(m)], m), NA))
}

# The run saved at `path`, checked and rebuilt, and with readData the data
# saved with it, checked against the run's record of them.  Returns
# list(run, data).
readCheckpoint <- function(path, readData = TRUE) {
  shown <- dQuote(path, FALSE)
  if (isSerialized(path))
    ostrabinError(sprintf(paste0(
      "%s is a checkpoint of an earlier version of Ostrabin (format ",
      "\"ostrabin-checkpoint-1\", R's serialization), which this version does ",
      "not read: reading that format can run code the file contains. Start ",
      "the fit anew"), shown))
  con <- file(path, "rb")
  magic <- readBin(con, "raw", 8L)
  close(con)
  if (!identical(magic, charToRaw("OSTRABIN")))
    ostrabinError(sprintf("%s is not an Ostrabin checkpoint", shown))
  dir <- dirname(path)
  base <- basename(path)
  part <- function(ref, kind, pattern) {
    if (!is.list(ref) || !is.character(ref$file) || length(ref$file) != 1L ||
        is.na(ref$file) || !startsWith(ref$file, paste0(base, ".")) ||
        !grepl(pattern, substring(ref$file, nchar(base) + 2L)) ||
        !is.numeric(ref$bytes) || length(ref$bytes) != 1L ||
        !is.character(ref$hash) || length(ref$hash) != 1L)
      checkpointFault(sprintf("the manifest names its %s file wrongly", kind))
    readCheckpointFile(file.path(dir, ref$file), kind, ref)
  }
  tryCatch({
    saved <- readCheckpointFile(path, "run")
    if (!is.list(saved) || !(identical(saved$format, checkpointFormat) ||
                             identical(saved$format, oneSizeFormat)))
      checkpointFault("its manifest is not one of this format")
    oneSize <- identical(saved$format, oneSizeFormat)
    d <- saved$data
    if (!is.list(d)) checkpointFault("its manifest does not describe the data")
    if (oneSize) d[c("T0", "T1")] <- list(d$T, d$T)
    dims <- checkSavedDimensions(d)
    if (!is.character(d$fingerprint) || length(d$fingerprint) != 1L ||
        !grepl("^[0-9a-f]{16}$", d$fingerprint))
      checkpointFault("its manifest holds no fingerprint of the data")
    settings <- part(saved$settings, "settings", "^settings-[0-9a-f]{16}$")
    checkSavedList(settings, "the settings file", c("cfg", "seeds", "call",
                                                    "seconds"))
    cfg <- checkSavedConfig(settings$cfg, settings$seeds, dims)
    if (!is.list(saved$chains) || length(saved$chains) != cfg$chains)
      checkpointFault(sprintf("its manifest names %d chain files for %d chains",
                              length(saved$chains), cfg$chains))
    if (!is.null(settings$seconds))
      checkSavedNumber(settings$seconds, "seconds", 0)
    run <- list(cfg = cfg, seeds = settings$seeds,
                shards = shardRanges(dims$G, cfg$shardSize),
                dataCheck = c(dims, list(hash = d$fingerprint)),
                chains = vector("list", cfg$chains))
    for (c in seq_len(cfg$chains)) {
      value <- part(saved$chains[[c]], "chain",
                    sprintf("^chain%d-[0-9a-f]{16}$", c))
      run$chains[[c]] <- savedChain(checkSavedChain(value, c, cfg, run), run)
    }
    run$call <- treeCall(settings$call)
    if (!is.null(settings$seconds)) run$seconds <- settings$seconds
    # The sampling time up to the last round saved (older manifests: the
    # time before the session that wrote them).
    if (!is.null(saved$seconds)) {
      checkSavedNumber(saved$seconds, "seconds", 0)
      run$seconds <- saved$seconds
    }
    data <- NULL
    if (readData) {
      value <- part(d, "data", "^data-[0-9a-f]{16}$")
      data <- savedData(if (oneSize) bothGroups(value) else value)
      if (!identical(dataFingerprint(data), run$dataCheck))
        checkpointFault("its data are not those its manifest describes")
    }
    list(run = run, data = data)
  }, ostrabin_checkpoint_fault = function(e) {
    ostrabinError(sprintf(
      if (inherits(e, "ostrabin_checkpoint_damaged"))
        "the checkpoint %s is damaged: %s"
      else "%s is not a valid Ostrabin checkpoint: %s",
      shown, conditionMessage(e)))
  }, ostrabin_input_error = function(e) {
    ostrabinError(sprintf("%s is not a valid Ostrabin checkpoint: %s", shown,
                          conditionMessage(e)))
  })
}

# Data saved with one T and one set of offsets, as the parts of both groups.
bothGroups <- function(value) {
  fields <- c("Y0", "Y1", "G", "K", "T", "offsets", "lambda", "unitNames")
  if (!is.list(value) || !identical(names(value), fields))
    checkpointFault("its data file does not hold a data set")
  c(value[c("Y0", "Y1", "G", "K")], list(T0 = value$T, T1 = value$T),
    list(offsets0 = value$offsets, offsets1 = value$offsets),
    value[c("lambda", "unitNames")])
}

# The data read from their file, as ostrabinData() makes them, checked.
savedData <- function(value) {
  fields <- c("Y0", "Y1", "G", "K", "T0", "T1", "offsets0", "offsets1",
              "lambda", "unitNames")
  if (!is.list(value) || !identical(names(value), fields))
    checkpointFault("its data file does not hold a data set")
  data <- dataObject(value)
  if (!is.null(dimnames(data$Y0)) || !is.null(dimnames(data$Y1)))
    checkpointFault("its data file does not hold a data set")
  checkData(data)
  data
}

# A chain rebuilt from its checked file: its pieces laid out as newRun()
# lays them out, with the state, sums and generator states read, and its
# kept draws as one round.
savedChain <- function(v, run) {
  cfg <- run$cfg
  K <- cfg$K
  nShards <- length(run$shards$first)
  pieces <- lapply(seq_len(nShards), function(s) {
    units <- shardUnits(run, s)
    offset <- units[1L] - 1L
    local <- cfg$units[cfg$units %in% units] - offset
    kept <- keptValues(names(cfg$kept), local, length(units), K, offset)
    if (cfg$sharded) kept <- kept[setdiff(names(kept), hyperBlocks)]
    p <- v$pieces[[s]]
    list(chain = v$chain, shard = s, offset = as.integer(offset),
         streamKey = chainKey(cfg, run$seeds[v$chain]),
         slabWeight = if (cfg$sharded) cfg$slabWeight[units] else cfg$slabWeight,
         # A piece that has not started makes its sums as it starts.
         kept = kept, state = p$state,
         sums = if (v$done > 0L) p$sums, hyper = p$hyper,
         hyperSums = p$hyperSums, rng = p$rng, done = p$done,
         status = "running")
  })
  named <- function(blocks) lapply(stats::setNames(blocks, blocks), function(b) {
    d <- v$draws[[b]]
    dimnames(d) <- list(NULL, cfg$kept[[b]]$names)
    d
  })
  blocks <- names(cfg$kept)
  own <- if (cfg$sharded) setdiff(blocks, hyperBlocks) else blocks
  draws <- if (v$done > 0L)
    list(c(list(named(own)), rep(list(list()), nShards - 1L)))
  else list()
  hyperDraws <- if (cfg$sharded && v$done > 0L)
    list(named(intersect(blocks, hyperBlocks)))
  else list()
  ch <- list(pieces = pieces, status = v$status, done = v$done,
             retries = v$retries, backendFailure = if (v$backendFailure) TRUE,
             draws = draws, hyperDraws = hyperDraws,
             failure = v$failure, message = v$message, hyperRng = v$hyperRng,
             hyperSums = v$hyperSums, seconds = v$seconds)
  if (!is.null(v$failedAt)) ch$failedAt <- v$failedAt
  ch
}
