# Sampling distributions of the five samplers against their full
# conditionals computed in R.  A call with n identical units is n
# independent draws from one distribution; every bound below is a multiple
# of the sampling error of the statistic it checks.

n <- 20000L

test_that("conditionalNPAlfa0 draws have the closed-form mean and variance", {
  fx <- repeatUnit(makeUnits(1, 3, 4, seed = 101), n)
  post <- alfa0Posterior(fx, 1)
  x <- drawFrom("conditionalNPAlfa0", fx, 102)
  expect_lt(abs(mean(x) - post$mean), 5 * post$sd / sqrt(n))
  # (n - 1) s^2 / sigma^2 is chi-square on n - 1 degrees of freedom.
  ratio <- (n - 1) * var(x) / post$sd^2
  expect_gt(ratio, qchisq(1e-6, n - 1))
  expect_lt(ratio, qchisq(1e-6, n - 1, lower.tail = FALSE))
})

test_that("conditionalBeta draws are N(s / 2T, S / (2 T lambda))", {
  fx <- repeatUnit(makeUnits(1, 3, 3, seed = 103), n)
  post <- betaPosterior(fx, 1)
  draws <- matrix(drawFrom("conditionalBeta", fx, 104), n)
  expectNormalMoments(draws, post$mean, post$cov, "beta")
})

test_that("conditionalSg draws have the inverse-Wishart moments", {
  unit <- makeUnits(1, 2, 3, seed = 105)
  unit$priorDf <- 14.5   # df = floor(14.5 + 6) = 20
  fx <- repeatUnit(unit, n)
  post <- sgPosterior(fx, 1)
  H <- post$scale; nu <- post$df; K <- 2
  expect_identical(nu, 20)
  stack <- matrix(drawFrom("conditionalSg", fx, 106), ncol = K)
  entry <- function(r, c) stack[(seq_len(n) - 1L) * K + r, c]
  for (r in 1:K) for (c in r:K) {
    x <- entry(r, c)
    label <- sprintf("S[%d, %d]", r, c)
    mean0 <- H[r, c] / (nu - K - 1)
    var0 <- ((nu - K + 1) * H[r, c]^2 + (nu - K - 1) * H[r, r] * H[c, c]) /
      ((nu - K) * (nu - K - 1)^2 * (nu - K - 3))
    expect_lt(abs(mean(x) - mean0), 5 * sqrt(var0 / n), label = label)
    # The sampling sd of the variance estimate, from the draws' fourth moment.
    sdVar <- sd((x - mean(x))^2) / sqrt(n)
    expect_lt(abs(var(x) - var0), 5 * sdVar, label = label)
  }
  # Each diagonal entry is H_kk / chi-square(nu - K + 1): a wrong df shifts
  # this distribution by several percent.
  for (k in 1:K) {
    ks <- suppressWarnings(ks.test(H[k, k] / entry(k, k), "pchisq", nu - K + 1))
    expect_gt(ks$p.value, 1e-4, label = sprintf("diagonal %d", k))
  }
})

test_that("the spike-and-slab samplers take the slab with the posterior probability", {
  skip_on_cran()  # about 1.5 s
  unit <- makeUnits(1, 2, 3, seed = 112)
  unit$slabProb <- 0.5
  fx <- repeatUnit(unit, n)
  for (routine in c("conditionalALLAlfa", "conditionalNPAlfa")) {
    post <- slabPosterior(fx, 1, routine == "conditionalNPAlfa")
    # Non-vacuous: both outcomes are frequent.
    expect_gt(post$q, 0.1)
    expect_lt(post$q, 0.9)
    draws <- matrix(drawFrom(routine, fx, 108), n)
    slab <- rowSums(draws != 0) > 0
    expect_lt(abs(mean(slab) - post$q), 5 * sqrt(post$q * (1 - post$q) / n),
              label = routine)
    expectNormalMoments(draws[slab, , drop = FALSE], post$mu, post$C, routine)
  }
})
