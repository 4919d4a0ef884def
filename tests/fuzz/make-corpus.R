# Writes the seed corpus of the fuzz harnesses: tests/fuzz/corpus/<harness>/.
#
#   Rscript tests/fuzz/make-corpus.R
#
# Each seed is a named case in the byte format that fuzz_support.cpp and
# sampler_args.cpp read: two bytes of seed, the dimensions (one byte each,
# taken modulo the size of their range), mode bytes, then the values.  The
# seeds start the fuzzer on the edge cases worth reaching (empty dimensions,
# singular and non-positive-definite matrices, ties in the pivot search,
# special values, G = 0, T = 0, prior probabilities near 0 and 1); the
# fuzzer mutates from there.
out <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "corpus")

# ---- encoders mirroring Input ----------------------------------------------
seed <- function(s) c(s %% 256, s %/% 256)
dim1 <- function(v, lo = 0) v - lo                        # Input::range, span <= 256
yes <- 0; no <- 1                                         # Input::oneIn(2)
moderate <- function(x) {                                 # Input::moderate: k / 8
  k <- round(x * 8)
  stopifnot(abs(k / 8 - x) < 1e-12, k >= -128, k <= 127)
  k %% 256
}
positive <- function(x) {                                 # Input::positive: (b + 1) / 16
  b <- round(x * 16) - 1
  stopifnot(b >= 0, b <= 255)
  b
}
real1 <- function(x) {                                    # Input::real
  if (is.nan(x)) return(c(11, 2))
  if (x == Inf) return(c(11, 3))
  if (x == -Inf) return(c(11, 4))
  if (x == 0) return(if (1 / x < 0) c(11, 1) else c(11, 0))
  if (x == 1e300) return(c(11, 5))
  if (x == 1e-300) return(c(11, 6))
  k <- x * 8
  if (k == round(k) && k >= -128 && k <= 127) return(c(0, k %% 256))
  c(12, as.integer(writeBin(x, raw(), size = 8, endian = "little")))
}
real <- function(x) unlist(lapply(x, real1))
rows <- function(...) c(...)                              # row-major values

write_seeds <- function(harness, seeds) {
  dir <- file.path(out, harness)
  unlink(dir, recursive = TRUE)
  dir.create(dir, recursive = TRUE)
  for (name in names(seeds)) {
    bytes <- as.integer(seeds[[name]])
    stopifnot(all(bytes >= 0 & bytes <= 255))
    writeBin(as.raw(bytes), file.path(dir, name))
  }
}

# ---- linear algebra ---------------------------------------------------------
# Diagonally dominant: per row n moderate entries, a sign byte, a positive margin.
dominant <- function(n, entries) {
  c(unlist(lapply(seq_len(n), function(i)
    c(moderate(entries[(i - 1) * n + seq_len(n)]), if (i %% 2) yes else no, positive(1)))))
}
spd <- function(b) moderate(b)                            # spdFrom: B entries

write_seeds("lu", list(
  empty = c(seed(1), dim1(0), no),
  zero = c(seed(2), dim1(1), no, real(0)),
  exchange = c(seed(3), dim1(2), no, real(rows(0, 1, 1, 0))),
  tie = c(seed(4), dim1(2), no, real(rows(1, 1, 2, 2))),
  zero_column = c(seed(5), dim1(2), no, real(rows(0, 1, 0, 2))),
  zero_row = c(seed(6), dim1(3), no, real(rows(1, 2, 3, 0, 0, 0, 4, 5, 6))),
  specials = c(seed(7), dim1(3), no, real(rows(NaN, 1, 2, Inf, -0, 3, 1e300, -Inf, 1e-300))),
  dominant3 = c(seed(8), dim1(3), yes, dominant(3, rows(1, 0.5, -2, 3, 1, 0.25, -1, 2, 4))),
  dominant6 = c(seed(9), dim1(6), yes, dominant(6, rep(c(1, -0.5, 2, 0.125, -3, 1.5), 6)))
))

write_seeds("chol", list(
  empty = c(seed(1), dim1(0), no),
  one = c(seed(2), dim1(1), no, real(2.25)),
  lower_ignored = c(seed(3), dim1(2), no, real(rows(4, 2, 99, 5)), real(-7)),
  not_positive_definite = c(seed(4), dim1(2), no, real(rows(1, 2, 2, 1)), real(0)),
  zero_pivot = c(seed(5), dim1(3), no, real(rows(0, 1, 2, 1, 3, 4, 2, 4, 5)), real(c(1, 2, 3))),
  specials = c(seed(6), dim1(2), no, real(rows(NaN, Inf, -Inf, 1e300)), real(1)),
  spd3 = c(seed(7), dim1(3), yes, spd(rows(1, 0.5, -1, 2, 0, 1, -0.5, 1.5, 3))),
  spd8 = c(seed(8), dim1(8), yes, spd(rep(c(1, -0.25, 0.5, 2), 16)))
))

qr_dominant <- function(n, entries) dominant(n, entries)
write_seeds("qr", list(
  empty = c(seed(1), dim1(0), 0),
  one_zero = c(seed(2), dim1(1), 0, real(0)),
  two = c(seed(3), dim1(2), 0, real(rows(3, 1, 4, 2))),
  zero_first_column = c(seed(4), dim1(3), 2, real(rows(5, 1, 2, 5, 3, 4, 5, 5, 6)), yes, no, yes),
  zero_later_column = c(seed(5), dim1(3), 0, real(rows(1, 2, 0, 2, 4, 0, 3, 6, 0))),
  identity = c(seed(6), dim1(3), 1, real(rows(1, 0, 0, 0, 1, 0, 0, 0, 1))),
  specials = c(seed(7), dim1(3), 0, real(rows(NaN, 1, 2, 0, Inf, 3, 1e-300, -Inf, -0))),
  dominant5 = c(seed(8), dim1(5), 3, real(rep(0, 25)),
                qr_dominant(5, rep(c(2, -1, 0.5, 1.5, -0.25), 5)))
))

write_seeds("dmnorm", list(
  empty = c(seed(1), dim1(0), no),
  one = c(seed(2), dim1(1), no, real(4), real(3), real(1)),
  singular = c(seed(3), dim1(2), no, real(rows(1, 2, 2, 4)), real(c(1, 1)), real(c(0, 0))),
  indefinite = c(seed(4), dim1(2), no, real(rows(1, 2, 2, 1)), real(c(1, -1)), real(c(0, 0))),
  specials = c(seed(5), dim1(2), no, real(rows(NaN, 0, 0, Inf)), real(c(-Inf, 1e300)), real(c(0, -0))),
  spd3 = c(seed(6), dim1(3), yes, spd(rows(1, 0.5, -1, 2, 0, 1, -0.5, 1.5, 3)),
           moderate(c(0.5, 0, -1, 1, 2, -2))),
  spd6 = c(seed(7), dim1(6), yes, spd(rep(c(1, 0.25, -0.5), 12)), moderate(rep(c(1, -1), 6)))
))

df_at_least_K <- function(extra) c(1, extra)              # oneIn(8) false, then K + extra
df_below <- function(df, K) c(0, df + 1)                  # oneIn(8) true, range(-1, K)
write_seeds("wishart", list(
  empty = c(seed(1), dim1(0), df_at_least_K(3), no),
  one = c(seed(2), dim1(1), df_at_least_K(4), no, real(2.5)),
  identity2 = c(seed(3), dim1(2), df_at_least_K(0), no, real(rows(1, 0, 0, 1))),
  spd3 = c(seed(4), dim1(3), df_at_least_K(5), yes, spd(rows(1, 0.5, -1, 2, 0, 1, -0.5, 1.5, 3))),
  spd6 = c(seed(5), dim1(6), df_at_least_K(24), yes, spd(rep(c(1, 0.25, -0.5), 12))),
  df_below_K = c(seed(6), dim1(3), df_below(1, 3), yes, spd(rep(0.5, 9))),
  df_zero = c(seed(7), dim1(2), df_below(0, 2), no, real(rows(2, 1, 1, 2))),
  not_positive_definite = c(seed(8), dim1(3), df_at_least_K(2), no,
                            real(rows(1, 2, 3, 2, 1, 4, 3, 4, 1))),
  specials = c(seed(9), dim1(2), df_at_least_K(1), no, real(rows(NaN, Inf, 0, -Inf)))
))

# ---- samplers ---------------------------------------------------------------
# SamplerArgs: G, K, T, the mode, K offsets, then the values in the order the
# constructor reads them, then the prior degrees of freedom.
sampler <- function(s, G, K, T, offsets = rev(seq_len(K) - 1) * T, well = TRUE,
                    values = NULL, df_extra = 2, tail = integer()) {
  stopifnot(length(offsets) == K, all(offsets + T - 1 < K * T | K * T == 0))
  head <- c(seed(s), G, K, T, if (well) yes else no, offsets)
  if (is.null(values)) {
    set.seed(s)
    if (well) {
      n <- G + 2 * G * K * T + 3 * G * K
      values <- c(positive(rep(1, G)),
                  moderate(round(runif(n - G, -4, 4) * 8) / 8),
                  moderate(round(runif((G + 2) * K * K, -2, 2) * 8) / 8),
                  round(runif(G + 1, 0, 255)))
    } else {
      n <- G + 2 * G * K * T + 3 * G * K + (G + 2) * K * K + G + 1
      pool <- c(0, -0, NaN, Inf, -Inf, 1e300, 1e-300, 1, -2.5, 0.125)
      values <- real(sample(pool, n, replace = TRUE))
    }
  }
  c(head, values, df_extra, 128, tail)
}

sampler_seeds <- function(extra = list()) c(list(
  no_units = sampler(1, G = 0, K = 2, T = 2),
  one_of_each = sampler(2, G = 1, K = 1, T = 1),
  reversed_offsets = sampler(3, G = 2, K = 2, T = 2),
  overlapping_offsets = sampler(4, G = 2, K = 3, T = 2, offsets = c(0, 4, 4)),
  largest = sampler(5, G = 4, K = 4, T = 4),
  no_replicates = sampler(6, G = 2, K = 2, T = 0),
  no_dimensions = sampler(7, G = 3, K = 0, T = 2),
  specials = sampler(8, G = 2, K = 2, T = 2, well = FALSE)
), extra)

write_seeds("alfa0", sampler_seeds())
write_seeds("beta", sampler_seeds())
write_seeds("sg", sampler_seeds(list(smallest_df = sampler(9, G = 2, K = 3, T = 1, df_extra = 0))))

# Prior slab probabilities: slabWeight and slabProb are the last G + 1 value
# bytes of a well-formed block; 255 gives 256/257, 0 gives 1/257.
probabilities <- function(s, G, K, T, p) {
  x <- sampler(s, G, K, T)
  n <- length(x)
  x[(n - 2 - G):(n - 2)] <- p                             # before df_extra and its fraction
  x
}
spike_slab <- list(
  slab_likely = probabilities(10, G = 3, K = 2, T = 2, 255),
  spike_likely = probabilities(11, G = 3, K = 2, T = 2, 0)
)
write_seeds("allalfa", sampler_seeds(spike_slab))
write_seeds("npalfa", sampler_seeds(c(
  spike_slab,
  list(zero_shift = sampler(12, G = 3, K = 2, T = 2, tail = yes),
       zero_shift_specials = sampler(13, G = 2, K = 2, T = 1, well = FALSE, tail = yes))
)))
