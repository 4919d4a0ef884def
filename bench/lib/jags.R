# The effect variant of the model in JAGS (through rjags), on the same data.
#
# JAGS only has a conjugate Wishart sampler when the Wishart node is itself
# the precision of its normal children, so the per-unit scale lambda_g is
# moved into the data: sqrt(lambda_g) y has mean sqrt(lambda_g) * mean and
# precision Omega_g = S_g^-1.  The likelihood of the parameters is the same
# (up to a constant), and all blocks keep conjugate samplers: beta_g and
# a_g by ConjugateMNormal, Omega_g by ConjugateWishart, delta_g by a finite
# sampler.  beta_g's flat prior is N(0, 1e6 I).  dwish(R, df) has mean
# df * R^-1, so Omega_g ~ dwish(priorScale, priorDf) is the inverse-Wishart
# prior of S_g with scale priorScale that the compiled sampler uses.

jagsModelText <- "
model {
  for (g in 1:G) {
    beta[g, 1:K] ~ dmnorm(zero[], betaPrec[, ])
    Omega[g, 1:K, 1:K] ~ dwish(priorScale[, ], priorDf)
    delta[g] ~ dbern(slabProb)
    a[g, 1:K] ~ dmnorm(zero[], alphaPrec[, ])
    alpha[g, 1:K] <- delta[g] * a[g, 1:K]
    mu0[g, 1:K] <- rootLambda[g] * beta[g, 1:K]
    mu1[g, 1:K] <- rootLambda[g] * (beta[g, 1:K] + alpha[g, 1:K])
    for (t in 1:T) {
      y0[g, t, 1:K] ~ dmnorm(mu0[g, 1:K], Omega[g, 1:K, 1:K])
      y1[g, t, 1:K] ~ dmnorm(mu1[g, 1:K], Omega[g, 1:K, 1:K])
    }
  }
}"

# The model with the slab proportion and the slab covariance learned, under
# the package's priors: slabProb ~ Beta(a, b) and SigmaAlpha ~ IW(nu, Psi),
# that is the precision alphaPrec = SigmaAlpha^-1 ~ dwish(Psi, nu) (mean
# nu Psi^-1).  Every unit keeps an effect a_g, used where delta_g = 1: the
# spike units' a_g are drawn from their prior, which leaves the posterior of
# everything else as in the package's model, where they are integrated out.
jagsLearnedModelText <- sub(
  "model {", paste0("model {\n  slabProb ~ dbeta(slabPrior[1], slabPrior[2])\n",
                    "  alphaPrec[1:K, 1:K] ~ dwish(SigmaAlphaScale[, ], SigmaAlphaDf)"),
  jagsModelText, fixed = TRUE)

# jagsData() for the learned model with hyperprior `h` (a fit's
# settings$hyperprior): the hyperparameters become nodes.
jagsLearnedData <- function(d, h) {
  x <- jagsData(d)
  x$alphaPrec <- NULL
  x$slabProb <- NULL
  c(x, list(slabPrior = h$slabProb, SigmaAlphaDf = h$SigmaAlphaDf,
            SigmaAlphaScale = h$SigmaAlphaScale))
}

jagsData <- function(d) {
  G <- d$G; K <- d$K; T <- d$T
  root <- sqrt(d$lambda)
  y0 <- y1 <- array(0, c(G, T, K))
  for (t in seq_len(T)) {
    y0[, t, ] <- d$Y0[, d$offsets + t] * root
    y1[, t, ] <- d$Y1[, d$offsets + t] * root
  }
  list(G = G, K = K, T = T, y0 = y0, y1 = y1, rootLambda = root,
       zero = rep(0, K), betaPrec = diag(1e-6, K),
       alphaPrec = solve(d$SigmaAlpha), priorScale = d$priorScale,
       priorDf = d$priorDf, slabProb = d$slabProb)
}

# The common start: beta the Y0 means, no effect, S_g = Omega_g = I.
jagsInits <- function(d, seed) {
  s <- startState(d)
  list(beta = s$beta, Omega = array(rep(diag(d$K), each = d$G),
                                    c(d$G, d$K, d$K)),
       delta = rep(0, d$G), a = matrix(0, d$G, d$K),
       .RNG.name = "base::Mersenne-Twister", .RNG.seed = seed)
}

# Compiles (timed), adapts (timed apart; the conjugate samplers need no
# adaptation, so this is normally instant), and returns the model: with
# fixed hyperparameters, or given a hyperprior `learned`, learning them.
jagsCompile <- function(d, seed = 1L, learned = NULL) {
  model <- NULL
  text <- if (is.null(learned)) jagsModelText else jagsLearnedModelText
  data <- if (is.null(learned)) jagsData(d) else jagsLearnedData(d, learned)
  compile <- timeOnce(function() model <<- rjags::jags.model(
    textConnection(text), data, jagsInits(d, seed),
    n.chains = 1L, n.adapt = 0L, quiet = TRUE))
  adapt <- timeOnce(function() rjags::adapt(model, 50L, end.adaptation = TRUE))
  list(model = model, compile = compile, adapt = adapt)
}

# Sampling time only: one update() to estimate the cost of an iteration,
# then one update() of as many iterations as fit into the budget.
runJagsSweeps <- function(engine, grid, limits) {
  rows <- list()
  for (K in grid$K) for (T in grid$T) for (G in grid$G) {
    rows[[length(rows) + 1L]] <- guarded({
      d <- benchData(G, K, T, "effect")
      m <- jagsCompile(d)
      one <- timeOnce(function() update(m$model, 1L, progress.bar = "none"))
      n <- as.integer(max(2, min(200, round(limits$cellSeconds / one))))
      total <- timeOnce(function() update(m$model, n, progress.bar = "none"))
      per <- total / n
      benchRow(engine, "sweep", "effect", G, K, T, per / G * 1e6, reps = n,
               seconds = per, note = sprintf(
                 "compile %.1f s, adapt %.2f s; data %s", m$compile, m$adapt,
                 dataDigest(d)))
    }, function(msg) benchRow(engine, "sweep", "effect", G, K, T, NA, "failed",
                              note = msg))
    say("%s sweep G=%d K=%d T=%d done", engine, G, K, T)
  }
  bindRows(rows)
}

jagsEss <- function(engine, cfg) {
  out <- guarded({
    d <- benchData(cfg$G, cfg$K, cfg$T, "effect")
    units <- seq_len(min(d$G, cfg$units))
    m <- jagsCompile(d, seed = 4L)
    update(m$model, cfg$burnin, progress.bar = "none")
    samples <- NULL
    seconds <- timeOnce(function() samples <<- rjags::jags.samples(
      m$model, c("beta", "delta"), n.iter = cfg$n, progress.bar = "none"))
    beta <- array(samples$beta[units, , , 1L], c(length(units), cfg$K, cfg$n))
    beta <- matrix(aperm(beta, c(3L, 1L, 2L)), cfg$n)   # n x (units * K)
    incl <- t(matrix(samples$delta[units, , 1L], length(units)))
    essSummary(engine, "rjags update", cfg,
               list(beta = beta, inclusion = incl, seconds = seconds))
  }, function(msg) essFailed(engine, "rjags update", cfg, msg))
  say("%s effective sample sizes done", engine)
  out
}
