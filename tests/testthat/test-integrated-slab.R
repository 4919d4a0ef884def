# The jointly scored effect chain's effect step with beta integrated out
# (src/block_integrated_slab.h): the block against its plain-R reference
# (helper-reference.R) and against its exact conditional; whole sweeps are
# tested with the engine (test-engine.R).

# The integrated-slab block's draw by the engine: alpha and the units' slab
# probabilities, from R's generator (streams = FALSE) or the units' streams.
integratedDraw <- function(fx, streams, threads) {
  ch <- streamChain(fx, joint = TRUE, integrated = TRUE)
  if (!streams) ch$streams <- NULL
  .Call(Ostrabin:::C_ostrabinBlock, ch, "alpha", threads)
  list(alpha = ch[["next"]]$alpha, probability = ch$probability)
}

# Unit g's variates in the reference: its stream of the block's draw.
integratedStreams <- function(fx) {
  function(g) refStream(c(3, 4), 1L, 5L, 5L, g - 1L)
}

test_that("the integrated-slab block draws what the plain-R step draws, bit for bit, with either generator and any thread count", {
  sizes <- data.frame(G = c(9, 7, 12, 5), K = c(1, 2, 3, 5), T = c(3, 1, 4, 2))
  for (i in seq_len(nrow(sizes))) for (streams in c(FALSE, TRUE)) {
    sz <- sizes[i, ]
    fx <- makeUnits(sz$G, sz$K, sz$T, seed = 40 + i)
    # Some units far in the slab, some far in the spike.
    fx$Y1[seq(1, sz$G, by = 3), ] <- fx$Y1[seq(1, sz$G, by = 3), ] + 4
    ref <- bitWithSeed(5, list(
      refIntegratedSlab(fx, fx$S, fx$SigmaAlpha, fx$slabWeight, fx$slabProb,
                        if (streams) integratedStreams(fx)),
      .Random.seed))
    for (threads in 1:3) {
      info <- sprintf("G=%d K=%d T=%d streams=%s threads=%d", sz$G, sz$K,
                      sz$T, streams, threads)
      got <- bitWithSeed(5, list(integratedDraw(fx, streams, threads), .Random.seed))
      expect_identical(as.vector(got[[1L]]$alpha), as.vector(ref[[1L]]$alpha),
                       info = info)
      expect_identical(got[[1L]]$probability, ref[[1L]]$probability, info = info)
      # R's generator moves as the reference's; the streams leave it alone.
      expect_identical(got[[2L]], if (streams) bitFreshSeed(5) else ref[[2L]],
                       info = info)
    }
    expect_true(any(ref[[1L]]$alpha != 0) && any(ref[[1L]]$alpha == 0), info = info)
  }
})

test_that("the integrated-slab block draws inclusion and alpha from their conditional with beta integrated out", {
  skip_on_cran()  # about 2 s
  n <- 20000L
  unit <- makeUnits(1, 2, 3, seed = 118)
  unit$slabProb <- 0.5
  fx <- repeatUnit(unit, n)
  K <- fx$K
  # dif = ybar1 - ybar0 ~ N(alpha, V), V = S (1/T + 1/T) / lambda.
  dif <- rowMeans(replicateMatrix(fx$Y1, 1L, fx$offsets, fx$T)) -
    rowMeans(replicateMatrix(fx$Y0, 1L, fx$offsets, fx$T))
  V <- unitBlock(fx$S, 1L, K) * (2 / fx$T) / fx$lambda[1L]
  SA <- fx$SigmaAlpha
  q <- plogis(mvnLogDensity(dif, V + SA) - mvnLogDensity(dif, V) +
                qlogis(fx$slabProb * fx$slabWeight[1L]))
  C <- solve(solve(SA) + solve(V))
  mu <- drop(C %*% solve(V, dif))
  expect_gt(q, 0.1)
  expect_lt(q, 0.9)
  for (streams in c(FALSE, TRUE)) {
    set.seed(7)
    got <- integratedDraw(fx, streams, 2L)
    draws <- matrix(got$alpha, n)
    slab <- rowSums(draws != 0) > 0
    expect_equal(got$probability, rep(q, n), tolerance = 1e-12)
    expect_lt(abs(mean(slab) - q), 5 * sqrt(q * (1 - q) / n))
    expectNormalMoments(draws[slab, , drop = FALSE], mu, C,
                        paste("alpha, streams =", streams))
  }
})

test_that("options(ostrabin.effectStep) chooses the jointly scored effect step, and is checked", {
  set.seed(6)
  sim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.3)
  fit <- function(step, score = "joint", variant = "effect") {
    withr::local_options(ostrabin.effectStep = step)
    ostrabin(sim, variant = variant, score = score, iter = 6, burnin = 2,
             chains = 1, keep = c("alpha", "beta"),
             progress = FALSE, seed = 2)$chains[[1L]]$draws
  }
  integrated <- fit("integrated")
  conditional <- fit("conditional")
  expect_identical(fit(NULL), integrated)
  expect_false(identical(integrated$alpha, conditional$alpha))
  # Only the jointly scored effect variant integrates beta out.
  for (other in list(c("replicate", "effect"), c("joint", "shift")))
    expect_identical(fit("integrated", other[1L], other[2L]),
                     fit("conditional", other[1L], other[2L]),
                     info = paste(other, collapse = " "))
  for (bad in list("collapsed", 1, c("conditional", "integrated"), NA_character_))
    expect_error(fit(bad), "options\\(ostrabin.effectStep\\)")
})

test_that("a fit continues with the effect step it began with, whatever the option says later", {
  set.seed(8)
  sim <- simulateOstrabin(G = 30, K = 2, T = 3, propEffect = 0.3)
  run <- function(step, iter) {
    withr::local_options(ostrabin.effectStep = step)
    ostrabin(sim, iter = iter, burnin = 3, chains = 2, keep = "alpha",
             progress = FALSE, seed = 4)
  }
  draws <- function(fit) lapply(fit$chains, function(ch) ch$draws)
  for (step in c("integrated", "conditional")) {
    other <- setdiff(c("integrated", "conditional"), step)
    short <- run(step, 8)
    withr::local_options(ostrabin.effectStep = other)
    expect_identical(draws(update(short, iter = 5, data = sim, progress = FALSE)),
                     draws(run(step, 13)), info = step)
  }
})
