# The counter-based streams of generator = "parallel" in plain R: the
# Philox4x32-10 bijection on 32-bit words held as doubles, and the variates
# made from it, operation for operation as src/variates.h makes them.

# 32-bit words as doubles in [0, 2^32): a bitwise xor through 16-bit halves,
# and the high and low words of a product through 16-bit pieces (every
# partial product below 2^53 is exact).
refXor32 <- function(a, b) {
  bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
}
refMulHiLo <- function(a, b) {
  p1 <- a * (b %% 65536)
  p2 <- a * (b %/% 65536)
  s <- (p2 %% 65536) * 65536 + p1
  c(hi = p2 %/% 65536 + s %/% 2^32, lo = s %% 2^32)
}

refPhilox <- function(counter, key) {
  c0 <- counter[1L]; c1 <- counter[2L]; c2 <- counter[3L]; c3 <- counter[4L]
  k0 <- key[1L]; k1 <- key[2L]
  for (round in 1:10) {
    if (round > 1L) {
      k0 <- (k0 + 0x9E3779B9) %% 2^32
      k1 <- (k1 + 0xBB67AE85) %% 2^32
    }
    p0 <- refMulHiLo(0xD2511F53, c0)
    p1 <- refMulHiLo(0xCD9E8D57, c2)
    n0 <- refXor32(refXor32(p1[["hi"]], c1), k0)
    n2 <- refXor32(refXor32(p0[["hi"]], c3), k1)
    c0 <- n0; c1 <- p1[["lo"]]; c2 <- n2; c3 <- p0[["lo"]]
  }
  c(c0, c1, c2, c3)
}

# One unit's stream: its words in order, four to a counter value.
refStream <- function(key, chain, sweep, block, unit) {
  position <- 0
  words <- double()
  word <- function() {
    if (!length(words)) {
      words <<- refPhilox(c(position, unit, sweep, chain * 16 + block), key)
      position <<- position + 1
    }
    w <- words[1L]
    words <<- words[-1L]
    w
  }
  uniform <- function() {
    high <- word() %% 2^20
    (high * 2^32 + word() + 0.5) * 2^-52
  }
  normal <- function() qnorm(uniform())
  gamma <- function(a) {
    d <- a - 1 / 3
    c <- 1 / sqrt(9 * d)
    repeat {
      repeat {
        x <- normal()
        v <- 1 + c * x
        if (v > 0) break
      }
      v <- v * v * v
      u <- uniform()
      x2 <- x * x
      if (u < 1 - 0.0331 * (x2 * x2)) return(d * v)
      if (log(u) < 0.5 * x2 + d * (1 - v + log(v))) return(d * v)
    }
  }
  chisq <- function(df) {
    if (df == 1) {
      z <- normal()
      return(z * z)
    }
    2 * gamma(0.5 * df)
  }
  list(word = word, uniform = uniform, normal = normal, chisq = chisq)
}

# The first n variates of a kind from one unit's compiled stream.
streamVariates <- function(kind, n, key = c(20, 11), chain = 1L, sweep = 1L,
                           block = 0L, unit = 0L, df = 1L) {
  .Call(Ostrabin:::C_ostrabinStreamVariates, as.double(key), as.integer(chain),
        as.integer(sweep), as.integer(block), as.integer(unit), kind,
        as.double(n), as.integer(df))
}

# A chain list for one block's draw by the engine from the units' streams,
# every input taken from the fixture fx (helper-raw.R); the shift variant's
# alfa0 is zero; `integrated`: alpha drawn with beta integrated out; `done`
# iterations behind it.  Its counters are a vector of its own (made from
# `done`, never a constant of the compiled function), since a commit by the
# engine changes them in place.
streamChain <- function(fx, shift = FALSE, joint = FALSE, integrated = FALSE,
                        done = 4L) {
  G <- fx$G
  state <- list(beta = fx$beta + 0, alpha = fx$alpha + 0, S = fx$S + 0)
  if (shift) state$alfa0 <- double(G)
  list(data = fx[c("G", "K", "T", "offsets", "lambda", "Y0", "Y1")],
       shift = shift, joint = joint, integrated = integrated,
       df = as.integer(trunc(fx$priorDf + 2 * fx$T)), burnin = 0L, thin = 1L,
       priorScale = fx$priorScale, slabWeight = fx$slabWeight,
       counters = c(as.integer(done), 0L), nKept = 0L, state = state, "next" = state,
       inPlace = TRUE, sums = Ostrabin:::zeroSums(G, fx$K, shift),
       learn = c(FALSE, FALSE),
       hyper = list(slabProb = as.double(fx$slabProb),
                    SigmaAlpha = fx$SigmaAlpha + 0),
       hyperSums = Ostrabin:::zeroHyperSums(fx$K),
       included = double(G), probability = double(G), batchLength = 50L,
       draws = list(), kept = list(),
       streams = list(key = c(3, 4), chain = 1L, offset = 0L))
}
