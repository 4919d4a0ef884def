# Gibbs steps of the quantities that couple the units: the slab proportion
# and the slab covariance, drawn after the alpha block of each iteration
# from R's generator (so set.seed() reproduces them).  The steps themselves
# are compiled (src/hyperparameters.cpp, where the model is written out):
# the engine takes them within its sweeps, and these are their R face, for
# the chains run block by block through the test hook and for the sharded
# chains, whose hyperparameters the driver draws between rounds.
#
# Model: gamma_g ~ Bernoulli(slabProb * slabWeight_g) marks the units in the
# slab, alpha_g | gamma_g = 1 ~ N(0, SigmaAlpha), and
#   slabProb ~ Beta(a, b),  SigmaAlpha ~ IW(nu, Psi).

# slabProb | gamma: `slab` holds the slab units (ascending), `prior` is
# c(a, b); the conjugate Beta draw with every weight 1, else one
# slice-sampling update from `current`.
drawSlabProb <- function(slab, slabWeight, prior, current) {
  .Call(C_ostrabinDrawSlabProb, as.integer(slab), as.double(slabWeight),
        as.double(prior), as.double(current))
}

# SigmaAlpha | the slab units' effects A (a row per unit in the slab, in
# unit order): IW(nu + n1, Psi + sum alpha_g alpha_g').
drawSigmaAlpha <- function(A, prior) {
  .Call(C_ostrabinDrawSigmaAlpha, doubleStorage(A), as.double(prior$df),
        as.double(prior$scale))
}

# The jointly scored shift variant's SigmaAlpha step
# (src/shift_slab_covariance.h): SigmaAlpha drawn together with the slab
# units' components of alfa0 and alpha along 1, given the rest.  alpha (G x K) and alfa0 (G) of all units;
# returns list(SigmaAlpha, alpha, alfa0).
drawShiftSlabCovariance <- function(alpha, alfa0, prior) {
  out <- .Call(C_ostrabinShiftSlabCovariance, as.double(alpha),
               as.double(alfa0), as.double(prior$df), as.double(prior$scale))
  out$alpha <- matrix(out$alpha, length(alfa0))
  out
}
