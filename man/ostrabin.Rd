\name{ostrabin}
\alias{ostrabin}
\title{Fit the Model by Gibbs Sampling}
\description{
  Runs one or more Gibbs sampler chains for the per-unit means, covariances
  and spike-and-slab effects of replicated multivariate measurements.
  Every iteration draws each parameter block for all units in one call of
  a compiled routine. Posterior summaries are accumulated as the chains
  run; full draws are stored only for the blocks and units asked for.
}
\usage{
ostrabin(data, variant = c("effect", "shift"),
         score = c("joint", "replicate"), iter = 2000,
         burnin = floor(iter / 2), thin = 1, chains = 4,
         cores = getOption("mc.cores", 1L), keep = character(),
         units = NULL, init = NULL, SigmaAlpha = NULL, slabProb = NULL,
         slabWeight = NULL, priorScale = NULL, priorDf = NULL,
         hyperprior = list(), threads = getOption("ostrabin.threads", 1L),
         generator = getOption("ostrabin.generator", "parallel"),
         shardSize = NULL, roundIter = NULL, checkpoint = NULL,
         keepState = TRUE, progress = interactive(), seed = NULL,
         slab = c("common", "noise"),
         extend = getOption("ostrabin.extend", TRUE))
}
\arguments{
  \item{data}{an \code{"ostrabin_data"} object from
    \code{\link{ostrabinData}}, or an \code{"ostrabin_sim"} object from
    \code{\link{simulateOstrabin}} (its data are used).}
  \item{variant}{\code{"effect"}: the replicates of \code{Y1} have mean
    \eqn{\beta_g + \alpha_g}. \code{"shift"}: they have mean \eqn{\beta_g +
    \alpha^0_g 1 + \alpha_g}{beta_g + alfa0_g 1 + alpha_g}, with a scalar
    shift \eqn{\alpha^0_g}{alfa0_g} (flat prior) on every coordinate.}
  \item{score}{how the inclusion step weighs the evidence of a unit's T
    replicates (see Details). \code{"joint"}: scores the mean residual of
    the T replicates exactly as the model implies, so that every block is
    drawn from its full conditional; the slab proportion and the slab
    covariance are then learned from the data unless given.
    \code{"replicate"}: scores each replicate separately and sums the T log
    density ratios, so that the evidence counts about T times; the
    inclusion step is then not the model's full conditional, and the
    hyperparameters stay fixed.}
  \item{iter}{iterations per chain, burn-in included.}
  \item{burnin}{iterations discarded at the start of each chain, from 0 to
    \code{iter - 1}.}
  \item{thin}{keep every \code{thin}-th iteration after burn-in in the
    stored draws. The running summaries use every iteration after burn-in.}
  \item{chains}{number of chains, each started from its own seed.}
  \item{cores}{1 (the default) runs the work on the plan set with
    \code{future::\link[future]{plan}()} (sequential unless set otherwise);
    a larger number runs it on a local plan of that many workers for this
    fit: forked processes where forking is available, background R
    sessions otherwise. See \link{ostrabin-parallel}.}
  \item{keep}{blocks whose draws are stored: any of \code{"beta"},
    \code{"alpha"}, \code{"S"}, \code{"inclusion"} (the indicator
    \eqn{\alpha_g \ne 0}{alpha_g != 0}) and, for the shift variant,
    \code{"alfa0"}. The draws of learned hyperparameters (\code{"slabProb"},
    \code{"SigmaAlpha"}) are always kept.}
  \item{units}{the units whose draws are stored: indices, unit names or a
    logical vector of length G. \code{NULL} means all units.}
  \item{init}{starting values: \code{NULL}, a list with any of
    \code{alpha} (G x K), \code{S} (K x K x G) and, for the shift variant,
    \code{alfa0} (length G), used by every chain, or an unnamed list of
    such lists, one per chain. Missing elements take the defaults below.
    \eqn{\beta} is the first block drawn and needs no starting value.}
  \item{SigmaAlpha}{K x K slab covariance \eqn{\Sigma_\alpha}{SigmaAlpha}: a
    matrix fixes it; \code{NULL} learns it (\code{score = "joint"}) or
    derives it from the data (\code{"replicate"}); see Details.}
  \item{slabProb, slabWeight}{the prior probability that unit g has an
    effect is \code{slabProb * slabWeight[g]}, strictly between 0 and 1.
    \code{slabWeight = NULL} means 1 for every unit. A number fixes
    \code{slabProb}; \code{NULL} learns it with \code{score = "joint"}
    (starting from 0.1) and means 0.1 with \code{"replicate"}.}
  \item{priorScale, priorDf}{scale matrix P and degrees of freedom
    \eqn{\nu_0} of the inverse-Wishart prior of every \eqn{S_g};
    \code{NULL} derives them from the data (see Details).}
  \item{hyperprior}{priors of the learned hyperparameters, a list with any
    of \code{slabProb} (the two shapes of a Beta prior, default
    \code{c(1, 1)}), \code{SigmaAlphaDf} and \code{SigmaAlphaScale} (degrees
    of freedom \eqn{\nu_\alpha}{nu_a} and scale \eqn{\Psi_\alpha}{Psi_a} of
    an inverse-Wishart prior, default K + 2 and the moment estimate E of
    the effects' covariance, Details). With \code{slab = "noise"}: at most
    \code{slabProb} and \code{spikeScale}; \code{spikeScale = 0} gives
    the exact spike \eqn{\alpha_g = 0}{alpha_g = 0} (without it the
    spike's scale is learned, see \sQuote{The noise-scaled slab}).}
  \item{threads}{threads per chain for the arithmetic of each block (see
    \sQuote{Threads}), 1 to 1024. The default 1 can be changed for a session
    with \code{options(ostrabin.threads = n)}, for example in
    \file{.Rprofile}. More than the system will start is an error before
    anything is drawn.}
  \item{generator}{where the units' random variates come from:
    \code{"parallel"} (the default; a counter-based stream of each unit's
    own, drawn on whichever thread works on the unit; see
    \sQuote{Threads}) or \code{"R"} (R's generator, drawn on R's thread,
    as earlier versions of the package drew every fit).  Either way \code{set.seed()}
    fixes the fit, and the learned hyperparameters come from R's
    generator.  The default can be changed for a session with
    \code{options(ostrabin.generator = "R")}.  See \link{reproducibility}
    for what each reproduces.}
  \item{shardSize}{\code{NULL} (the default) or a number of units: the
    units are split into consecutive shards of that many, each chain of
    each shard a sub-chain of its own, run as separate pieces of work
    (see \link{ostrabin-parallel}). A shard size of \code{G} or more is no
    sharding.}
  \item{roundIter}{iterations per round of work (see
    \link{ostrabin-parallel}). Default: a tenth of \code{iter}; in a
    sharded fit with learned hyperparameters, which are drawn between
    rounds, 10. A sharded fit with \code{roundIter = 1} and the parallel
    generator draws them after every sweep and equals the unsharded fit
    (see \link{ostrabin-parallel}, Shards).}
  \item{checkpoint}{\code{NULL} or a file path: the run is saved there,
    in the package's own format, each time a chain has finished a round,
    and \code{\link{ostrabinResume}()} continues it (see
    \link{ostrabin-parallel}: the file and its parts beside it, and what
    a resume checks).}
  \item{keepState}{keep in the fit what \code{\link[=update.ostrabin_fit]{update}()}
    needs to extend it: each chain's final state (\code{$chains[[c]]$state})
    and running sums, \code{G * (3K^2 + 13K + 4) / 2} doubles per chain
    (\code{G * (3K^2 + 13K + 10) / 2} in the shift variant). \code{FALSE}
    drops them, and the chains then draw each sweep into their state
    itself, with the same draws, in one state's memory less while they run
    (a chain whose draw fails is then left with a partly drawn sweep,
    which the fit does not hold); a chain's state goes as soon as the
    chain has ended. With \code{TRUE} the fit also refers to its data
    (\code{$data}), so that \code{update(fit, iter = )} needs no
    \code{data}: it is the caller's object itself, not a copy. R copies an
    object only when one of its references is modified, so this costs no
    memory while the data exist anyway; it does keep them alive after the
    caller removes them, and \code{saveRDS(fit)} writes them too
    (\code{fit$data <- NULL} drops the reference; \code{update()} then
    needs \code{data}).}
  \item{progress}{report progress through \pkg{progressr}: in an
    interactive session as one bar, redrawn in place, with the chain last
    heard from and its phase (\code{warm-up} up to \code{burnin},
    \code{sampling} after), the share of the run done, the time taken and
    an estimate of the time left (or with the handlers chosen by
    \code{progressr::\link[progressr]{handlers}()}, when chosen);
    elsewhere (a script writing to a log) as one line on standard error
    for every tenth of the run. Rounds report from whichever worker runs
    them.}
  \item{seed}{\code{NULL}, or a whole number: the fit is then the one
    \code{set.seed(seed)} before the call gives, bit for bit, and the
    caller's random stream is left as it was before the call (without
    \code{seed} the stream moves on by the chains' seeds drawn from it;
    see \sQuote{Reproducibility}).}
  \item{slab}{the prior of the effects. \code{"common"} (the default): one
    slab covariance \eqn{\Sigma_\alpha}{SigmaAlpha} for every unit, and
    \code{priorDf} and \code{priorScale} fixed. \code{"noise"}: each
    unit's effect measured in its own noise, \eqn{\alpha_g \sim N(0, c
    S_g / \lambda_g)}{alpha_g ~ N(0, c S_g / lambda_g)}, with \eqn{c}
    (\code{slabScale}), \code{slabProb}, \code{priorDf} and
    \code{priorScale} all learned; see \sQuote{The noise-scaled slab}
    below. It fits the effect variant with the joint score on all units;
    \code{slabProb}, \code{priorDf} and \code{priorScale}, where given,
    are the chains' starting values, and it refuses \code{variant},
    \code{score}, \code{units}, \code{init}, \code{SigmaAlpha},
    \code{shardSize}, \code{roundIter} and \code{checkpoint}. Where the
    units' noise varies (G = 8000, K = 3, T = 4, each unit's noise scaled
    by \eqn{\exp(N(0, 0.3^2))}{exp(N(0, 0.3^2))} or
    \eqn{\exp(N(0, 0.5^2))}{exp(N(0, 0.5^2))}), the common slab
    selected at Bayesian FDR 0.05 with a realised false discovery
    proportion of 0.17 and 0.30, the noise slab with 0.03 and 0.03, at
    higher AUC and power; on data from the model the two rank alike
    (AUC 0.924 and 0.926). The default stays \code{"common"}, so that
    every earlier fit keeps its exact draws, and because the common slab
    runs in the compiled engine (threads, shards, checkpoints, the shift
    variant), several times faster; for measured data \code{"noise"} is
    the calibrated choice.}
  \item{extend}{\code{TRUE} (the default, or
    \code{options(ostrabin.extend)}): a run whose learned hyperparameters
    miss the convergence thresholds after \code{iter} iterations goes on,
    \code{iter / 2} iterations at a time, until they meet them or it has
    run \code{4 * iter} (see \sQuote{Convergence}). \code{FALSE}: the run
    stops at \code{iter}.}
}
\details{
  \subsection{The noise-scaled slab}{
    With \code{slab = "noise"} the model is
    \deqn{S_g \sim IW(\nu, \tau_g \Psi), \quad \log \tau_g \sim N(0,
      \sigma^2_\tau), \quad \alpha_g \sim N(0, c_0 S_g / \lambda_g) \textrm{ or }
      \alpha_g \sim N(0, c S_g / \lambda_g),}{S_g ~ IW(nu, tau_g Psi),
      log tau_g ~ N(0, s2), alpha_g ~ N(0, c0 S_g / lambda_g) or alpha_g ~ N(0, c S_g / lambda_g),}
    (spike or slab) with \eqn{\nu} (\code{priorDf}), \eqn{\Psi} (\code{priorScale}),
    \eqn{c} (\code{slabScale}), \eqn{c_0 < c}{c0 < c} (\code{spikeScale}), the spread of the unit scales
    \eqn{\sigma^2_\tau}{s2} (\code{unitScaleVar}) and \code{slabProb}
    learned under the priors \eqn{1 / (\nu - K + 1) \sim U(0, 1)}{1 / (nu - K + 1) ~ U(0, 1)},
    \eqn{\Psi \sim \textrm{Wishart}(K + 1, \Psi_0 / (K + 1))}{Psi ~
    Wishart(K + 1, Psi0 / (K + 1))} (\eqn{\Psi_0}{Psi0} the default or
    given \code{priorScale}), \eqn{(c_0 / (1 + c_0), c / (1 + c))}{(c0 /
    (1 + c0), c / (1 + c))} uniform on the triangle below the diagonal of
    the unit square, \eqn{\sigma^2_\tau \sim IG(1, 0.1)}{s2 ~ IG(1, 0.1)} and
    \code{slabProb} ~ Beta(\code{hyperprior$slabProb}, default (1, 1)). Each unit's mean,
    effect and covariance integrate out in closed form: the evidence for
    the slab is a function of the unit's Hotelling statistic
    \eqn{u_g = \lambda_g (T/2) d_g' (\tau_g \Psi + \lambda_g Q_g)^{-1} d_g}{u_g =
    lambda_g (T/2) d_g' (tau_g Psi + lambda_g Q_g)^-1 d_g} (\eqn{d_g} the
    difference of the unit's two means, \eqn{Q_g} its within-group
    scatter; with \eqn{T_0} and \eqn{T_1}{T1} replicates in groups of
    different sizes, \eqn{T/2} below is \eqn{T_0 T_1 / (T_0 + T_1)}{T0 T1
    / (T0 + T1)} and \eqn{2T}{2T} is \eqn{T_0 + T_1}{T0 + T1}), the covariance moderated by the learned prior as limma's
    variances are,
    \deqn{\log BF_g = -\frac{K}{2}\log\frac{1 + cT/2}{1 + c_0T/2} - \frac{\nu + 2T - 1}{2}
      \left[\log\left(1 + \frac{u_g}{1 + cT/2}\right) - \log\left(1 + \frac{u_g}{1 + c_0T/2}\right)\right].}{log
      BF_g = -(K/2) log((1 + cT/2) / (1 + c0 T/2)) - ((nu + 2T - 1)/2) [log(1 + u_g / (1 + cT/2)) - log(1 + u_g / (1 + c0 T/2))].}
    The spike's scale lets a split whose groups differ a little in nearly
    every unit (correlated units of heterogeneous subjects) widen the
    spike rather than fill the slab with effects of a fraction of the
    noise; \code{hyperprior = list(spikeScale = 0)} fits the exact spike.
    A sweep draws \code{slabProb}, \eqn{c} and \eqn{c_0}{c0}, each with every
    inclusion indicator summed out; the indicators given the
    hyperparameters; \eqn{\nu} with \eqn{\Psi / \nu} held (along the
    ridge of the two) and the size of \eqn{\Psi}, both with the units'
    parameters integrated out; every \eqn{\tau_g} (a Metropolis step on
    its log) with the same integrated out, and \eqn{\sigma^2_\tau}{s2}
    given the \eqn{\tau_g} and again with \eqn{\log\tau_g / \sigma_\tau}{log
    tau_g / s} held; \eqn{\nu} with the spread of the units' log
    covariances \eqn{\sigma^2_\tau + \sum_i \psi_1((\nu - i + 1)/2) / K^2}{s2 +
    sum_i trigamma((nu - i + 1)/2) / K^2} held, \eqn{\sigma^2_\tau}{s2}
    and each \eqn{\tau_g} moving with it as the unit's own log variance
    suggests (for K = 1 the data fix that spread far better than either
    part); the \eqn{\tau_g} and \eqn{\Psi} scaled inversely; then every \eqn{S_g} and \eqn{\alpha_g}
    given the rest, and \eqn{\Psi} given the \eqn{S_g} (Wishart). The
    one-dimensional steps are slice-sampling updates (Neal 2003). The
    reported inclusion probabilities, effects, means and covariances are
    the means over the sweeps of their conditional probabilities and
    means given the hyperparameters. The unit scales let a unit's noise
    be larger or smaller as a whole than the inverse-Wishart spread
    allows, as the noise of measured units often is. The fit keeps the
    draws of \code{slabProb}, \code{slabScale}, \code{spikeScale} (where
    learned), \code{priorDf}, \code{priorScale} and \code{unitScaleVar}
    (their posterior means in
    \code{$posterior}, each unit's mean \eqn{\tau_g} in
    \code{$posterior$unitScale}); the
    chains run one after another in this process, and the fit cannot be
    extended with \code{update()}. It needs \eqn{T \ge 2}.

    The run extends itself: after \code{iter} iterations, and then after
    every further \code{iter / 2}, it computes each hyperparameter's
    rank-normalized R-hat (the larger of the bulk and tail values) and
    bulk effective size over the chains (Vehtari et al. 2021, as the
    \pkg{posterior} package does) and stops once every R-hat is below
    1.01 and every effective size at least 400, or at \code{4 * iter}
    iterations with a warning (with \code{extend = FALSE}, at \code{iter}). The burn-in stays \code{burnin}; the
    figures are in the fit's \code{$convergence}, and \code{$iter} is
    the length the run reached.
  }
  \subsection{The chain}{
    Each iteration draws, in this order, for all units at once:
    \describe{
      \item{effect variant, \code{score = "joint"}}{\eqn{\gamma_g}{gamma_g}
        and \eqn{\alpha_g}{alpha_g} together given \eqn{S_g}, with
        \eqn{\beta_g}{beta_g} integrated out under its flat prior: all the
        data then say of \eqn{\alpha_g}{alpha_g} is the difference of the
        two group means, \eqn{\bar y_{1g} - \bar y_{0g} \sim N(\alpha_g,
        S_g (1/T + 1/T) / \lambda_g)}{ybar1_g - ybar0_g ~ N(alpha_g, S_g
        (1/T + 1/T) / lambda_g)}, which gives the slab probability and the
        normal draw of \eqn{\alpha_g}{alpha_g} in the slab; then
        \eqn{\beta} given \eqn{\alpha, S}; then \eqn{S} given
        \eqn{\beta, \alpha}.  A unit's inclusion so no longer waits for
        its \eqn{\beta_g}{beta_g} to move: on the simulated data
        (\code{simulateOstrabin(G = 5000, K = 3, T = 4)}) the effective
        draws per iteration of \code{slabProb} rise 1.8-fold, of the
        diagonal of \eqn{\Sigma_\alpha}{SigmaAlpha} 2.7-fold and of the
        inclusion indicators 4.4-fold, at 5\% more time per iteration (3
        to 15\% at K = 3 to 8).
        \code{options(ostrabin.effectStep = "conditional")} draws the
        chain of earlier versions instead, and so reproduces their fits:
        \eqn{\beta} given \eqn{\alpha} and \eqn{S}; \eqn{S} given
        \eqn{\beta, \alpha}; \eqn{\alpha} given \eqn{\beta, S}.}
      \item{effect variant, \code{score = "replicate"}}{\eqn{\beta} given
        \eqn{\alpha} and \eqn{S}; \eqn{S} given \eqn{\beta, \alpha};
        \eqn{\alpha} given \eqn{\beta, S}.}
      \item{shift variant, \code{score = "joint"}}{\eqn{\gamma_g}{gamma_g},
        \eqn{\alpha^0_g}{alfa0_g} and \eqn{\alpha_g}{alpha_g} together
        given \eqn{S_g}, with \eqn{\beta_g}{beta_g} integrated out as in
        the effect variant (the difference of the group means is then
        \eqn{N(\alpha^0_g 1 + \alpha_g, S_g (1/T + 1/T) /
        \lambda_g)}{N(alfa0_g 1 + alpha_g, S_g (1/T + 1/T) / lambda_g)}):
        the slab probability with \eqn{\alpha^0_g}{alfa0_g} integrated
        out, then \eqn{\alpha^0_g}{alfa0_g} given the choice, then
        \eqn{\alpha_g}{alpha_g} given \eqn{\alpha^0_g}{alfa0_g}; then
        \eqn{\beta} and then \eqn{S}, both with \eqn{\alpha_g +
        \alpha^0_g 1}{alpha_g + alfa0_g 1} as the effect.  With
        \code{options(ostrabin.effectStep = "conditional")}, the chain of
        earlier versions: \eqn{\beta} and then \eqn{S} first, and the
        three together given \eqn{\beta_g, S_g}{beta_g, S_g}.}
      \item{shift variant, \code{score = "replicate"}}{\eqn{\beta} and
        then \eqn{S} as above; \eqn{\alpha^0}{alfa0} given \eqn{\beta,
        \alpha, S}; \eqn{\alpha} given \eqn{\beta, S} with
        \eqn{\alpha^0_g 1}{alfa0_g 1} as a known shift of the mean.}
    }
    Then, where they are learned, \code{slabProb} given the inclusion
    indicators \eqn{\gamma_g = 1(\alpha_g \ne 0)}{gamma_g = (alpha_g != 0)},
    and \eqn{\Sigma_\alpha}{SigmaAlpha} given the effects of the units in
    the slab (the effects of the units in the spike are integrated out).

    In the shift variant only \eqn{\alpha^0_g 1 + \alpha_g}{alfa0_g 1 +
    alpha_g} enters the data, so the data say nothing of how
    \eqn{\Sigma_\alpha}{SigmaAlpha} spreads the effects along
    \eqn{1}: that part of it is its prior's.  Drawn one given the other,
    \eqn{\alpha^0}{alfa0}, \eqn{\alpha} and \eqn{\Sigma_\alpha}{SigmaAlpha}
    then move by small steps along \eqn{1} (measured: R-hat up to 1.9 and
    bulk effective sizes of 6 to 7 after 4 chains of 2000 iterations).  So,
    jointly scored, \eqn{\Sigma_\alpha}{SigmaAlpha} is drawn together
    with the slab units' components of \eqn{\alpha_g}{alpha_g} and
    \eqn{\alpha^0_g}{alfa0_g} along \eqn{1}: in an orthonormal basis whose
    first vector is \eqn{1/\sqrt K}{1 / sqrt(K)}, its block across
    \eqn{1} from its inverse-Wishart full conditional given the effects'
    components across \eqn{1}, the rest from its prior given that block,
    and each slab unit's component along \eqn{1} given those, keeping
    \eqn{\alpha^0_g 1 + \alpha_g}{alfa0_g 1 + alpha_g} as it was.  The
    posterior is the same; \eqn{\Sigma_\alpha}{SigmaAlpha} and the slab
    units' shifts and effects then reach R-hat below 1.01 and bulk
    effective sizes in the thousands at the default length
    (\code{bench/shift-mixing.R}); \code{slabProb}, drawn given the
    inclusion indicators, mixes as in the effect variant.  A
    sharded chain, whose driver draws the hyperparameters between rounds,
    draws \eqn{\Sigma_\alpha}{SigmaAlpha} given the effects alone.
    The draws are those of \code{\link{drawBeta}}, \code{\link{drawS}},
    \code{\link{drawAlfa0}} and, with \code{score = "replicate"},
    \code{\link{drawAlpha}} and \code{\link{drawAlphaShift}}; all inputs are
    checked once, before the run, and not again inside the chain.
  }
  \subsection{The model}{
    For unit g = 1, ..., G the T replicates of \code{Y0} are
    \eqn{N(\beta_g, S_g/\lambda_g)}{N(beta_g, S_g / lambda_g)} and those of
    \code{Y1} are \eqn{N(\beta_g + \alpha_g, S_g/\lambda_g)}{N(beta_g +
    alpha_g, S_g / lambda_g)} (plus \eqn{\alpha^0_g 1}{alfa0_g 1} in the
    shift variant), all independent given the parameters.  Priors:
    \eqn{\beta_g}{beta_g} and \eqn{\alpha^0_g}{alfa0_g} flat;
    \eqn{S_g \sim IW(\nu_0, P)}{S_g ~ IW(priorDf, priorScale)};
    \eqn{\alpha_g = 0}{alpha_g = 0} with probability \eqn{1 - p_g}{1 - p_g}
    and \eqn{\alpha_g \sim N(0, \Sigma_\alpha)}{alpha_g ~ N(0, SigmaAlpha)}
    otherwise, \eqn{p_g}{p_g} = \code{slabProb * slabWeight[g]}; when learned,
    \code{slabProb} \eqn{\sim}{~} Beta(a, b) and \eqn{\Sigma_\alpha \sim
    IW(\nu_\alpha, \Psi_\alpha)}{SigmaAlpha ~ IW(nu_a, Psi_a)}
    (\code{hyperprior}). IW(\eqn{\nu}{nu}, \eqn{\Psi}{Psi}) has density
    proportional to \eqn{|\Sigma|^{-(\nu + K + 1)/2}
    \exp(-\mathrm{tr}(\Psi\Sigma^{-1})/2)}{|Sigma|^(-(nu + K + 1)/2)
    exp(-tr(Psi Sigma^-1) / 2)} and mean \eqn{\Psi/(\nu - K - 1)}{Psi /
    (nu - K - 1)}.

    The slab proportion's full conditional given the indicators is
    Beta(a + n_1, b + G - n_1) when every \code{slabWeight} is 1
    (\eqn{n_1}{n1} units in the slab), drawn directly.  With unequal weights
    it is proportional to \eqn{p^{a - 1 + n_1} (1 - p)^{b - 1}
    \prod_{\gamma_g = 0} (1 - p w_g)}{p^(a - 1 + n1) (1 - p)^(b - 1)
    prod over the spike units of (1 - p w_g)} on
    \eqn{0 < p < \min(1, 1/\max w)}{0 < p < min(1, 1 / max(w))}, and is
    drawn by one slice-sampling update (Neal 2003) per iteration, which
    leaves it invariant; both shapes must then be at least 1, so that it is
    log-concave.  The slab covariance is drawn from
    \eqn{IW(\nu_\alpha + n_1, \Psi_\alpha + \sum_{\gamma_g = 1} \alpha_g
    \alpha_g')}{IW(nu_a + n1, Psi_a + sum over the slab units of alpha_g
    alpha_g')}. Both use R's generator, so \code{set.seed()} reproduces
    them too.
  }
  \subsection{How the inclusion step weighs the evidence}{
    The inclusion of unit g is decided on its \code{Y1} residuals
    \eqn{r_{g,t} = y1_{g,t} - \beta_g}{r[g,t] = y1[g,t] - beta_g} (less the
    shift in the shift variant), given \eqn{\beta_g}{beta_g} and
    \eqn{S_g}.
    \describe{
      \item{\code{score = "joint"}}{the residuals are T independent
        \eqn{N(\alpha_g, S_g/\lambda_g)}{N(alpha_g, S_g / lambda_g)}
        observations of one \eqn{\alpha_g}, and their mean
        \eqn{\bar r_g}{rbar_g} carries all the evidence about it. The slab
        log-odds are \eqn{\log N(\bar r_g; 0, \Sigma_\alpha +
        S_g/(T\lambda_g)) - \log N(\bar r_g; 0, S_g/(T\lambda_g)) +
        \log(p_g/(1 - p_g))}{log N(rbar_g; 0, SigmaAlpha + S_g / (T
        lambda_g)) - log N(rbar_g; 0, S_g / (T lambda_g)) + log(p_g / (1 -
        p_g))}: the inclusion step is the exact full conditional of the
        model, and with the hyperparameters learned the inclusion
        probabilities are posterior probabilities, calibrated when the model
        holds, and fit for Bayesian false discovery rate control
        (\code{\link{selectUnits}}).  Routines
        \code{conditionalALLAlfaJoint}, \code{conditionalNPAlfaJoint}.}
      \item{\code{score = "replicate"}}{each of the T replicates is scored
        on its own, its log density under \eqn{\Sigma_\alpha +
        S_g/\lambda_g}{SigmaAlpha + S_g / lambda_g} against that under
        \eqn{S_g/\lambda_g}{S_g / lambda_g}, and the T log density ratios
        are summed. Evidence from T replicates thus counts roughly T times;
        the probabilities are sharper than the model's and are not
        calibrated; read them as a ranking.  Routines
        \code{conditionalALLAlfa}, \code{conditionalNPAlfa}.}
    }
    With either score the effect, given inclusion, is drawn from its normal
    full conditional given all T replicates,
    \eqn{N(\mu_g, C_g)}{N(mu_g, C_g)} with \eqn{C_g = (\Sigma_\alpha^{-1} +
    T\lambda_g S_g^{-1})^{-1}}{C_g = (SigmaAlpha^-1 + T lambda_g
    S_g^-1)^-1} and \eqn{\mu_g = \lambda_g C_g S_g^{-1} \sum_t r_{g,t}}{mu_g =
    lambda_g C_g S_g^-1 sum_t r[g,t]}.  Chains move between a unit's spike
    and slab states one iteration at a time, so run several chains and look
    at the R-hat of the kept \code{"inclusion"} draws
    (\code{\link{summary.ostrabin_fit}}).
  }
  \subsection{Defaults derived from the data}{
    \describe{
      \item{pooled covariance V}{the within-unit covariance of one
        replicate, scaled by \eqn{\lambda_g}: residuals of every replicate
        from its unit's mean in \code{Y0} and, separately, in \code{Y1}
        (so effects do not enter), with G(T0 + T1 - 2) degrees of freedom
        (2G(T - 1) with T replicates in each group). With one replicate in
        each group the differences \code{Y1 - Y0}, divided by
        \eqn{\sqrt 2}{sqrt(2)}, stand in (effects then inflate it).}
      \item{priorDf}{from how much the units' variances differ: the
        within-unit sample variances spread across units by sampling and by
        the spread of the true variances; solving the squared coefficient
        of variation \eqn{2/(\nu - K - 3)} of an inverse-Wishart diagonal
        for \eqn{\nu} gives the estimate, kept in [K + 2, 1000] and
        rounded down to a whole number (the covariance step uses the integer
        part of \code{priorDf + T0 + T1} degrees of freedom; \code{settings}
        reports the whole number used, for a given \code{priorDf} too). K + 2
        with one replicate in each group.}
      \item{priorScale}{\eqn{V (\nu_0 - K - 1)} (with the factor at least
        1), so that the prior mean of \eqn{S_g} is V.}
      \item{SigmaAlpha}{the covariance of the effects, estimated from the
        unit mean differences \eqn{d_g}{d_g} = mean(Y1_g) - mean(Y0_g):
        \eqn{E = N + (\mathrm{cov}(d) - N)_+ / p}{E = N + max(0, cov(d) -
        N) / p}, where \eqn{N = \overline{1/\lambda}\,V\,(1/T_0 + 1/T_1)}{N =
        mean(1/lambda) V (1/T0 + 1/T1)} (\eqn{2\,\overline{1/\lambda}\,V/T}{2
        mean(1/lambda) V / T} with T replicates in each group) is the
        sampling covariance of one unit's difference, \eqn{(\cdot)_+}{max(0, .)} the positive part in the
        sense of eigenvalues and p the mean prior slab probability, or
        0.01 when \code{slabProb} is learned: the slab then starts wider
        than the effects rather than narrower, since with few units in the
        slab its covariance is poorly determined by the data and a slab
        centred near the noise of a unit's mean difference let chains
        settle on a narrow slab of many null units in simulations with 2\%
        of units carrying small effects.  With \code{score = "joint"} E is the
        starting value of a learned \code{SigmaAlpha} and the default
        \code{SigmaAlphaScale} of its prior, whose default
        \code{SigmaAlphaDf = K + 2} makes E its prior mean with the weight of
        K + 2 units.  With \code{score = "replicate"} \code{SigmaAlpha} = E /
        T1: every replicate of \code{Y1} is scored on its own against the
        slab (above), so a slab as wide as the effects would be charged for
        its width T1 times over; dividing by T1 charges it about once, which separated
        units with and without an effect far better in simulations.}
      \item{slabProb}{Beta(1, 1), uniform, when learned.}
      \item{init}{every unit's mean difference as its starting effect (in
        the shift variant split into its average over coordinates,
        \code{alfa0}, and the rest) and V as every \eqn{S_g}. A chain thus
        starts with every unit in the slab; units without an effect leave
        it within a few iterations, while a start at \eqn{\alpha = 0} would
        keep many clear effects in the spike for a long time, with
        \eqn{\beta_g} and \eqn{S_g} absorbing part of them.}
    }
  }
  \subsection{The scale of the data}{
    The model is equivariant under a change of the data's units: with
    \code{Y0} and \code{Y1} multiplied by c, the effects \eqn{\alpha},
    \eqn{\beta} and \eqn{\alpha^0}{alfa0} are multiplied by c, the covariances
    \eqn{S_g}, \code{SigmaAlpha} and \code{priorScale} by \eqn{c^2}, and the
    inclusion probabilities stay as they are.  The fit follows this exactly
    for c a power of two (an exact operation in floating point): the defaults
    are computed on the data brought to a largest absolute value in [1, 2)
    and scaled back, and data whose largest absolute value lies outside
    \eqn{2^{-256}}{2^-256} .. \eqn{2^{256}}{2^256}, where the compiled
    arithmetic (sums of squared residuals, inverse covariances) would
    overflow or underflow, are fitted at that unit scale, with every input
    given in the data's units (\code{priorScale}, \code{SigmaAlpha},
    \code{init}, \code{hyperprior$SigmaAlphaScale}) brought along, and the
    results scaled back; \code{fit$scaleExponent} is the power of two e of
    that scale (0 for data within the band, which are fitted as they are).
    Fits of data that differ by a power of two, from the same seed, then
    give the same inclusion probabilities and posterior means that differ by
    exactly that factor.  The state of each chain
    (\code{fit$chains[[c]]$state}) and the values the block hook sees are
    at the fit's scale, \eqn{2^{-e}}{2^-e} times the data.

    Covariances of data beyond about \eqn{2^{\pm 511}}{2^+-511} are squares
    of that scale and cannot be written in the data's units; they are
    reported as \code{Inf}, 0 or with fewer digits, with a warning of class
    \code{"ostrabin_scale_warning"}.  Refused with an error: data whose
    nonzero values span more than the range of double precision (no common
    scale keeps them all), an input that cannot be written at the fit's
    scale, and data whose replicates show no within-unit spread at all when
    \code{priorScale} is not given (there is then nothing to scale the prior
    of \eqn{S_g} by; with \code{priorScale} given, its prior mean stands in
    for the pooled covariance below).
  }
  \subsection{Threads}{
    A chain runs in a compiled engine that draws whole iterations, the
    learned hyperparameters included (on R's thread, from R's generator,
    with R's own \code{rbeta}, \code{rWishart}, \code{chol} and
    \code{chol2inv} arithmetic), returning to R about every tenth of a
    second (for the progress bar and Ctrl-C).  Within each
    block the per-unit arithmetic (factorisations, inverses, densities,
    posterior moments, and the products that turn the variates into a draw)
    runs on \code{threads} threads over batches of units.  With
    \code{generator = "R"} every random
    variate is drawn on R's thread, unit after unit, in the same order as with
    one thread: the fit is identical for any number of threads.  Where R
    makes its normal variates by inversion (\code{RNGkind()}'s default
    normal kind), R's thread draws the two uniforms behind each normal and
    the worker threads turn them into the normal, the same number
    \code{rnorm} gives; under any other normal kind R's thread draws the
    normals itself.  Worker
    threads prepare a block's batches while R's thread still draws the block
    before, in a workspace of at most about 2 MB per block, whatever the
    number of units.  On x86-64 processors with AVX2 the inverses and
    determinants of four units are formed side by side in vector
    instructions, each with its own operations in its own order, and so
    with the same bits as one at a time.  With
    \code{cores} chains in parallel, a fit uses up to \code{cores * threads}
    cores; R packages take one thread unless asked, hence the default.

    With \code{generator = "parallel"} no variate of the units is drawn on
    R's thread: every unit draws the variates of each block of each sweep
    from a stream of its own, the Philox4x32-10 counter-based generator
    (Salmon et al., 2011) keyed by a 64-bit key that the chain's seed gives
    and run through counters of the chain, the sweep, the block and the
    unit's number among all units.  A worker thread draws them as it
    prepares the unit: uniforms of 52 random bits, normals by inversion
    (the same quantile function as R's \code{qnorm}), chi-squares as
    squared normals (one degree of freedom) or twice a gamma variate by
    Marsaglia and Tsang's method.  So R's thread no longer caps the speed
    of a chain on many threads, and the fit is still identical for any
    number of threads.  The learned hyperparameters are drawn from R's
    generator as before.

    Before anything is drawn, \code{ostrabin} (and \code{update()} and
    \code{ostrabinResume()}) starts the \code{threads - 1} worker threads
    once and joins them again. If the system refuses one (at its limit of
    processes and threads per user, \command{ulimit -u}, say), the fit is
    refused with an error of class \code{"ostrabin_input_error"} that says
    how many of them could be started and what \code{threads} would run;
    the caller's random stream is left as it was. The fit is not run on
    fewer threads instead: that would give the same draws, but hide that
    the machine is short of the threads asked for. Every round of work
    (see \code{roundIter}; under the block hook, every block) starts its
    workers anew, so a limit reached later (other processes,
    or parallel chains together, taking the threads) ends the chain whose
    round could not start them, without drawing, with the error of class
    \code{"ostrabin_chain_error"} described under \sQuote{Interrupts and
    failures}; its draws up to then are kept. Either way every worker
    thread that did start is stopped and joined first, and R goes on.
  }
  \subsection{Convergence}{
    Every fit checks itself when its run ends: the kept draws of the
    learned hyperparameters (\code{slabProb}, \code{SigmaAlpha}, always
    kept) and, when \code{keep} has \code{"inclusion"}, of the inclusion
    indicators of \code{units} get the rank-normalized split R-hat (the
    larger of the bulk's and the folded draws') and the bulk and tail
    effective sample sizes of Vehtari, Gelman, Simpson, Carpenter and
    Buerkner (2021, Bayesian Analysis 16, 667--718), as the \pkg{posterior}
    package's \code{rhat()}, \code{ess_bulk()} and \code{ess_tail()}
    compute them (the package computes them itself; its tests compare them
    with \pkg{posterior}'s). The thresholds are R-hat 1.01 and an effective
    size of 400, \pkg{posterior}'s and Stan's convention, and the same in
    \code{print()}, the warning, \code{summary()} and the diagnostics plot.
    \code{print(fit)} shows the largest R-hat and the smallest effective
    sizes with their variables; a complete fit beyond a threshold gives one
    warning of class \code{"ostrabin_convergence_warning"} with the
    figures. The figures are in \code{fit$convergence}.

    With \code{extend = TRUE} (the default) a fit whose learned
    hyperparameters miss a threshold does not stop there: it runs on by
    \code{update()}, \code{iter / 2} iterations at a time, until every
    learned hyperparameter meets both thresholds or the run has reached
    \code{4 * iter} iterations, and warns only then, if at all. The
    burn-in stays \code{burnin}, so the fit is the one a single run of the
    final length gives; \code{$iter} is that length, \code{$extendedFrom}
    the \code{iter} asked for, and \code{print()} says how the extension
    ended. The inclusion indicators do not extend a run (they are checked
    only where kept). A fit with \code{keepState = FALSE} has no state to go
    on from and stops at \code{iter}; a Ctrl-C during the extension keeps
    the last complete fit.

    A variable that keeps one value in every draw of every chain (the
    indicator of a unit never in the slab, or always in it) has nothing to
    diagnose: its figures are \code{NA}, and it is counted, not flagged. An
    indicator has two values: its bulk effective size is that of its 0/1
    draws, and its tail effective size is \code{NA} unless it is 1 in fewer
    than 5\% of the draws (then it is the same as the bulk one). Where
    only the folded draws keep one value (an indicator that is 0 in half
    the draws and 1 in the others, as when two chains stay at 0 and two at
    1), \pkg{posterior}'s \code{rhat()} gives \code{NA}; the fit's R-hat is
    then the bulk's (\code{Inf} for chains stuck apart). With fewer than 4
    kept draws per chain nothing is diagnosed, and \code{print()} says so.
    The check ranks the draws of every checked variable: with every unit's
    indicator kept it costs some milliseconds per unit for a few thousand
    draws.
  }
  \subsection{Paired designs}{
    The model's replicates are independent given the unit's parameters, so
    the two groups of a paired design (the same subjects measured in both
    conditions) do not fit it: fitted as independent groups, what a subject
    adds to both its measurements enters \eqn{S_g}, and the inclusion
    probabilities come out too low and uncalibrated. The shift variant
    does not model it either (its shift is one for the whole second group).
    Fit the within-subject differences \eqn{d_{g,t}}{d_gt} = \code{Y1 - Y0}
    instead, as two groups: the first half of the subjects' differences
    with their sign flipped as \code{Y0}, the second half's as \code{Y1}.
    The model then holds exactly, with \eqn{\beta_g = -\alpha_g}{beta_g =
    -alpha_g} and effect \eqn{2\alpha_g}{2 alpha_g}: the inclusion
    probabilities are those of \eqn{\alpha_g \ne 0}{alpha_g != 0}, the
    effects are doubled, and the mean difference scored is twice the mean
    of all differences. T must be even. The vignette has an example and
    the measurements.
  }
  \subsection{Seeds and parallel chains}{
    One seed per chain is drawn from R's generator (\code{sample.int})
    before the run, and chain c starts with \code{set.seed(seed_c)} under
    the caller's generator kinds. \code{set.seed()} before \code{ostrabin}
    therefore reproduces the whole fit, and sequential and parallel runs
    give identical draws. A sharded chain's shards draw from L'Ecuyer-CMRG
    streams derived from the chain's seed (see \link{ostrabin-parallel}):
    a fit depends on the seed and the shard size, never on the plan or the
    number of workers. Afterwards the caller's stream (and generator kind)
    is where the seed draws left it, however the chains ran; with
    \code{seed = s} the seeds are those \code{set.seed(s)} gives, and the
    caller's stream is put back as it was before the call.
  }
  \subsection{Reproducibility}{
    \code{set.seed()} reproduces a fit bit for bit: across runs, for any
    number of \code{threads}, sequential or parallel chains, and any plan or
    number of workers (a fit depends on the seed and the shard size only).
    Across versions of Ostrabin, of R and of the C maths library the draws
    can differ, since the compiled draws use the platform's \code{exp} and
    \code{log} and R's variate code; see \code{\link{reproducibility}}.
    This holds under every generator kind a fit accepts: those whose whole
    state is in \code{.Random.seed}. Normal kind \code{"Box-Muller"}
    (whose second normal of each pair R keeps outside it),
    \code{"Buggy Kinderman-Ramage"} and user-supplied generators are
    refused with an error of class \code{"ostrabin_input_error"} naming
    the kind (see \code{\link{reproducibility}}).
  }
  \subsection{Memory}{
    Running sums give the posterior inclusion probability (from the
    indicators and from the slab probabilities, with the sums of the
    latter over batches of 50 sweeps), the mean norm
    of \eqn{\alpha_g}, the posterior means and standard deviations of
    \eqn{\alpha}, \eqn{\beta} and \eqn{\alpha^0}{alfa0}, and the
    posterior means of \eqn{S_g}, whatever is kept. Stored draws are
    preallocated: chains x kept iterations x values x 8 bytes, where
    \code{"S"} stores the K(K+1)/2 entries with r <= c; with
    \code{keepState = TRUE} the fit also holds each chain's final state
    and running sums (see \code{keepState}). A fit whose draws and states
    would exceed \code{getOption("ostrabin.maxDrawBytes", 2 * 1024^3)}
    bytes is refused before anything is built or drawn, with the sizes it
    would need.

    Before anything is built or drawn, a fit also estimates the memory it
    will take at its peak beside its data: while the chains run (their
    states and running sums, the kept draws, on worker processes of this
    machine each one's copy of its round), while it is assembled (the
    running sums, the posterior summaries, the kept draws of the rounds
    and assembled) and once it is made (the fit and the working space of
    its \code{summary()}), about a tenth more for R's garbage. Where that
    exceeds the memory available (\code{MemAvailable} in
    \file{/proc/meminfo}, or less where a control group's
    \code{memory.max} or \code{memory.limit_in_bytes} leaves less room),
    the fit is refused with an error of classes
    \code{"ostrabin_memory_error"} and \code{"ostrabin_input_error"}
    that gives the estimate, its parts and the memory available;
    \code{update()} does the same, and \code{ostrabinResume()} for the
    rest of the run once the checkpoint is read. Where neither figure can be read (not
    Linux), there is no such check; \code{options(ostrabin.memoryCheck =
    FALSE)} turns it off.

    Beyond its kept draws, a fit run in this session (a sequential plan)
    needs each chain's state and running sums (made as the chain starts),
    with \code{keepState = TRUE} one chain's state more for the sweep
    under way, and, from K = 6 on, each unit's \eqn{S_g^{-1}} between
    sweeps (\code{G * K^2} doubles); the data are read where they are,
    never copied. Assembling the fit makes the posterior summaries (about
    1.5 states at K = 4) from the running sums, a few sums at a time. One
    chain that keeps no draws peaked at 2.5 times one chain's state
    (\code{8 * G * (2K + K^2)} bytes, as large as the data at K = 4, T =
    3) above the session with its data with \code{keepState = FALSE},
    while it ran, and at 3.9 times with \code{keepState = TRUE}, whose
    fit then holds about 3.8 states itself (K = 4, T = 3, G = 200,000).
    On data of 16 MB or more, a fit that keeps no final state holds one
    chain's state and sums at a time: the chains still to run wait in
    files, so do the running sums of those that have ended, and the
    chains are added up a sum at a time, each chain's read in turn; four
    chains peaked at 2.5 states, and the main process of four chains on
    two multisession workers at 2.2, sharded or not (G = 200,000). With
    \code{keepState = TRUE} every chain's state and running sums are
    kept: four chains peaked at 11 states. Workers on this machine
    (multisession, multicore) keep a running chain's state and sums in
    files of the session's as well, so that its main process holds
    neither. On workers each round also carries its piece and the data to
    the worker and the piece back; on data of 16 MB or more a multisession
    or cluster worker collects the round it was sent once its result is
    back, before the next one arrives, and peaked at about 2.3 states
    above the data it was sent with \code{keepState = FALSE} and 3.3 with
    \code{keepState = TRUE} (two chains on two workers, K = 4, G =
    100,000).
  }
  \subsection{Interrupts and failures}{
    Ctrl-C stops submitting work and returns the fit of the iterations
    completed so far, with a warning of class \code{"ostrabin_interrupted"},
    wherever the Ctrl-C comes (drawing progress, say).
    An unsharded chain keeps every complete iteration (a chain's state,
    running sums and stored draws are updated together once per
    iteration, so nothing completed is lost); a sharded chain keeps its
    completed rounds. Rounds running on workers that got the Ctrl-C too
    (local workers started from the same terminal) are collected if they
    end within \code{getOption("ostrabin.stopWait", 5)} seconds; forked
    and cluster workers on this machine that did not get it (a stop
    button of a GUI signals R's process alone) are sent one after a
    second. A second Ctrl-C stops waiting. The workers of rounds still
    under way are then stopped (and the plan's workers started anew), so
    that none goes on computing once \code{ostrabin} returns: processes on
    this machine are killed and a scheduler's jobs cancelled (through
    \code{batchtools::killJobs()}); cluster workers on other machines
    finish their round, which is dropped. A Ctrl-C while the fit is assembled
    waits until it is. Chains that were not started are absent from the
    fit.

    A block whose draw comes back with non-finite values stops its chain.
    When all chains have ended, \code{ostrabin} raises an error of class
    \code{"ostrabin_draw_error"} whose message names the chain, the
    iteration, the block and the units; the error's element \code{fit}
    holds the fit with every chain's draws up to its last complete
    iteration, and \code{failures} the details:
    \preformatted{fit <- tryCatch(ostrabin(d), ostrabin_draw_error = function(e) e$fit)}
    Any other error inside a chain ends that chain (the others run on) and
    gives, once all have ended, an error of class
    \code{"ostrabin_chain_error"} naming the chain and iteration, with the
    fit in its element \code{fit} in the same way. A round whose worker
    dies, or that a scheduler refuses, is run again from where it started,
    up to \code{getOption("ostrabin.retries", 2)} more times for each
    round (the count starts anew with every round), which changes nothing
    in the fit. A round that fails every time ends its chain with an
    \code{"ostrabin_chain_error"} whose message ends with the backend's
    own (a scheduler's reason for refusing a job, say); such a chain keeps
    its completed rounds, and \code{update(e$fit, ...)} or
    \code{ostrabinResume()} goes on from them once the work can run.
  }
  \subsection{Options}{
    Each option is checked when \code{ostrabin} starts, and refused with an
    error of class \code{"ostrabin_input_error"} that names it.
    \describe{
      \item{\code{ostrabin.maxDrawBytes}}{the memory limit above.}
      \item{\code{ostrabin.memoryCheck}}{\code{TRUE} (the default) or
        \code{FALSE}: whether a fit that would not fit in the memory
        available is refused (see above).}
      \item{\code{ostrabin.convergenceWarning}}{\code{TRUE} (the default) or
        \code{FALSE}: whether a complete fit whose checked draws miss the
        convergence thresholds warns (the figures are in the fit and in
        \code{print()} either way); for scripts that run many short fits
        on purpose.}
      \item{\code{ostrabin.extend}}{the default of \code{extend}.}
      \item{\code{ostrabin.effectStep}}{\code{"integrated"} (the default)
        or \code{"conditional"}: how a jointly scored fit draws each
        unit's inclusion and effects, with \eqn{\beta_g}{beta_g}
        integrated out or given \eqn{\beta_g}{beta_g} as earlier versions
        did (\sQuote{The chain} above, \link{reproducibility}).  A fit
        keeps the step it began with through \code{update()} and
        \code{ostrabinResume()}.}
      \item{\code{ostrabin.retries}, \code{ostrabin.stopWait}}{see
        above.}
      \item{\code{ostrabin.blockHook}}{a function \code{(block, value,
        iteration, chain)} called after every block draw, whose result
        replaces the draw; meant for debugging and testing (the chain then
        runs block by block from R, with the same draws).  It sees the
        values at the fit's scale.}
      \item{\code{ostrabin.threads}, \code{mc.cores}}{the defaults of
        \code{threads} and \code{cores}.  The spelling
        \code{Ostrabin.threads} of earlier versions is still read, with a
        warning that it is deprecated, while \code{ostrabin.threads} is
        not set, and ignored, with a warning, once it is.}
    }
  }
}
\value{
  An object of class \code{"ostrabin_fit"}, a list with, among others:
  \item{posterior}{running summaries over all chains and all iterations
    after burn-in: \code{n} (their number), \code{inclusion} (posterior
    probability that \eqn{\alpha_g \ne 0}{alpha_g != 0}, the mean of the
    inclusion indicators), \code{inclusionProb} (the same probability as
    the mean of the slab probability the inclusion step computes before it
    draws, Rao-Blackwellized) and \code{inclusionProbSe} (its Monte Carlo
    standard error by batch means; see \code{\link{ostrabinResults}}),
    \code{effectNorm} (posterior mean of \eqn{|\alpha_g|}), \code{alpha},
    \code{alphaSd}, \code{beta}, \code{betaSd} (G x K), \code{S} (K x K x
    G posterior mean), for the shift variant \code{alfa0},
    \code{alfa0Sd}, and for learned hyperparameters \code{slabProb},
    \code{slabProbSd} and \code{SigmaAlpha} (posterior mean).}
  \item{chains}{one list per chain run: \code{status} (\code{"complete"},
    \code{"interrupted"}, \code{"failed"} or \code{"error"}), \code{iterations} completed,
    \code{kept} draws, \code{draws} (a list of kept-iterations x values
    matrices per kept block, columns named like \code{alpha[g,k]},
    \code{S[g,r,c]}, \code{inclusion[g]}), \code{state} (the last
    complete state, \eqn{S} as a (G*K) x K stack, at the fit's scale), \code{seed},
    \code{seconds}, \code{failure}.}
  \item{settings}{the \code{score}, the names of the \code{learned}
    hyperparameters, the \code{SigmaAlpha}, \code{slabProb} (starting
    values where learned), \code{slabWeight}, \code{priorScale},
    \code{priorDf}, \code{hyperprior} and \code{threads} used.}
  \item{convergence}{the check every fit gets when its run ends: a data
    frame of the learned hyperparameters' and the kept inclusion
    indicators' \code{variable}, rank-normalized split \code{rhat},
    \code{essBulk} and \code{essTail} (see \sQuote{Convergence}), or
    \code{NULL} when none of them was kept.}
  \item{data}{the data the fit was made from, in their own units (a
    reference; see \code{keepState}), or \code{NULL}.}
  \item{scaleExponent}{the power of two the fit ran at: the chains worked on
    the data times \eqn{2^{-e}}{2^-e} (0 for data of ordinary size; see
    \sQuote{The scale of the data}).}
  \item{iter, burnin, thin, keep, units, seeds, seconds, variant, G, K, T}{
    the run's parameters.}
  Should the fit itself fail to be assembled once chains have run, the
  result is instead an object of class \code{"ostrabin_unassembled"}, with
  a warning: a list of the \code{call}, the \code{chains} as above (their
  draws and running sums, at the fit's scale) and the \code{assemblyError}.  A Ctrl-C while the
  fit is assembled waits until it is.
  Kept draw j of a chain is iteration \code{burnin + j * thin}. See
  \code{\link{ostrabin-methods}} for printing, summaries, plots and
  conversion to \pkg{coda}.
}
\references{
  Salmon, J. K., Moraes, M. A., Dror, R. O. and Shaw, D. E. (2011).
  Parallel random numbers: as easy as 1, 2, 3.  \emph{Proceedings of the
  International Conference for High Performance Computing, Networking,
  Storage and Analysis (SC11)}.

  Marsaglia, G. and Tsang, W. W. (2000).  A simple method for generating
  gamma variables.  \emph{ACM Transactions on Mathematical Software}
  \bold{26}, 363--372.
}
\seealso{
  \code{\link{selectUnits}}, \code{\link{ostrabin-methods}}, \code{\link{ostrabinData}},
  \code{\link{simulateOstrabin}}.
}
\examples{
set.seed(1)
sim <- simulateOstrabin(G = 60, K = 2, T = 3, effectSd = 4)
fit <- ostrabin(sim, iter = 200, chains = 2, keep = c("alpha", "inclusion"),
                units = 1:5, progress = FALSE)
fit
head(as.data.frame(fit))
# The units with an effect stand out:
tapply(fit$posterior$inclusion, sim$truth$included, mean)
fit$posterior$slabProb        # learned slab proportion
selectUnits(fit, fdr = 0.1)   # discoveries at Bayesian FDR 0.1

# A failing draw: unit 3's precision scale lambda is so large that its
# weighted sums overflow double precision in the first draw of its mean.
# The error names chain, iteration, block and units; its $fit holds every
# chain's draws up to its last complete iteration (none here).
d <- sim$data
Y0 <- d$Y0
Y1 <- d$Y1
Y0[3, ] <- Y0[3, ] * 1e3
Y1[3, ] <- Y1[3, ] * 1e3
huge <- ostrabinData(Y0, Y1, K = 2, lambda = replace(rep(1, d$G), 3, 1e308))
err <- tryCatch(
  ostrabin(huge, iter = 200, chains = 2, progress = FALSE,
           SigmaAlpha = diag(2), priorScale = diag(2), priorDf = 5,
           init = list(S = array(diag(2), c(2, 2, 60)))),
  ostrabin_draw_error = identity)
cat(conditionMessage(err), "\n")
err$failures[[1]][c("chain", "iteration", "block", "units")]
vapply(err$fit$chains, `[[`, 0L, "iterations")
}
\keyword{models}
\keyword{multivariate}
