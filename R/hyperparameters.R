# Gibbs steps of the quantities that couple the units: the slab proportion
# and the slab covariance, drawn after the alpha block of each iteration
# from R's generator (so set.seed() reproduces them).
#
# Model: gamma_g ~ Bernoulli(slabProb * slabWeight_g) marks the units in the
# slab, alpha_g | gamma_g = 1 ~ N(0, SigmaAlpha), and
#   slabProb ~ Beta(a, b),  SigmaAlpha ~ IW(nu, Psi)
# (density proportional to |Sigma|^-(nu + K + 1)/2 exp(-tr(Psi Sigma^-1) / 2),
# mean Psi / (nu - K - 1)).  The effects of the units in the spike are
# integrated out, so SigmaAlpha is drawn given the slab units' effects only.

# slabProb | gamma.  With every weight 1 the Beta prior is conjugate:
# Beta(a + n1, b + G - n1).  Otherwise the full conditional,
#   slabProb^(a - 1 + n1) (1 - slabProb)^(b - 1) prod_{gamma_g = 0} (1 - slabProb w_g)
# on 0 < slabProb < min(1, 1 / max w), is log-concave for a, b >= 1 and is
# drawn by one slice-sampling update with shrinkage from the whole support
# (Neal 2003, Ann. Statist. 31, 705-767), which leaves it invariant.
# `slab` holds the slab units.
drawSlabProb <- function(slab, slabWeight, prior, current) {
  n1 <- length(slab)
  G <- length(slabWeight)
  # Every weight 1, without a temporary of G values.
  if (min(slabWeight) == 1 && max(slabWeight) == 1)
    return(stats::rbeta(1L, prior[1L] + n1, prior[2L] + G - n1))
  spike <- if (n1) slabWeight[-slab] else slabWeight
  logDensity <- function(p) {
    (prior[1L] - 1 + n1) * log(p) + (prior[2L] - 1) * log1p(-p) +
      sum(log1p(-p * spike))
  }
  upper <- min(1, 1 / max(slabWeight))
  level <- logDensity(current) - stats::rexp(1L)
  lower <- 0
  repeat {
    p <- stats::runif(1L, lower, upper)
    if (p > 0 && p < upper && logDensity(p) > level) return(p)
    if (p < current) lower <- p else upper <- p
  }
}

# SigmaAlpha | the slab units' effects A (a row per unit in the slab, in
# unit order): IW(nu + n1, Psi + sum alpha_g alpha_g').
drawSigmaAlpha <- function(A, prior) {
  scale <- prior$scale + crossprod(A)
  scale <- (scale + t(scale)) / 2
  W <- stats::rWishart(1L, prior$df + nrow(A), chol2inv(chol(scale)))[, , 1L]
  out <- chol2inv(chol(W))
  (out + t(out)) / 2
}
