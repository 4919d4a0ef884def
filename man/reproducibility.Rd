\name{reproducibility}
\alias{reproducibility}
\title{What a Seed Reproduces}
\description{
  Every random number of a fit comes from R's generator or, with
  \code{generator = "parallel"}, from streams keyed by a key drawn from
  it, so \code{set.seed()} before \code{\link{ostrabin}} (or before one of
  the \code{\link{draws}}) fixes the result.  This page says across what
  it stays the same, bit for bit, and where it does not, for each of the
  two generators.
}
\details{
  \describe{
    \item{Runs}{The same seed, data and arguments give the same fit, draw
      for draw, in every session on the same installation.}
    \item{Generators}{\code{generator = "parallel"} (the default) draws
      each unit's variates for a block
      of a sweep from a Philox4x32-10 stream of the unit's own, keyed by two
      32-bit words made of the first four uniforms R's generator gives after
      \code{set.seed()} with the chain's seed (under the fit's
      \code{RNGkind()}), and counted by the chain, the sweep, the block and
      the unit's number among all units; its learned hyperparameters still
      come from R's generator.  \code{generator = "R"} draws every variate
      from R's generator, in a fixed order on R's thread, as earlier
      versions of the package drew every fit: it reproduces their fits from
      their seeds (and a fit or checkpoint made by them goes on with it).
      The two give different draws, equally valid, each reproduced by its
      own seed; a checkpoint records which one a run uses, and
      \code{update()} and \code{ostrabinResume()} go on with it.}
    \item{Threads}{Bit-identical for any \code{threads}, with either
      generator.  With \code{generator = "parallel"} every unit's variates
      depend on its stream only, whichever thread draws them.  With
      \code{generator = "R"}: worker threads do
      the per-unit arithmetic, in the same order of operations as one
      thread, while every random variate is drawn on R's thread, unit after
      unit, in a fixed order (under the default normal kind, R's thread
      draws the uniforms behind each normal and a worker forms the normal
      from them exactly as R's inversion does).  Four units' matrices
      inverted side by side in vector instructions (x86-64 with AVX2) get
      the same operations as one at a time, and so the same bits.}
    \item{Parallel chains, plans and workers}{One seed per chain is drawn
      from the caller's stream before anything runs, so sequential, forked
      and socket chains give identical draws.  Where the units are split
      into shards (\code{shardSize}), every (chain, shard) pair draws from
      its own L'Ecuyer-CMRG stream derived from the seed (with
      \code{generator = "parallel"}, only its units' streams' key comes from
      the seed, and the learned hyperparameters from the chain's own
      L'Ecuyer-CMRG stream): a fit depends on
      the seed and the shard size only, never on the \pkg{future} plan, the
      machines or the number of workers.  With \code{generator = "R"} a
      different shard size gives other draws, equally valid.  With
      \code{generator = "parallel"} a unit's streams depend on its number
      among all units, not on its shard, so two shard sizes give the same
      fit wherever the hyperparameters are drawn at the same sweeps: when
      none is learned, or when both are sharded with the same
      \code{roundIter} above 1 (the learned hyperparameters are then drawn
      between rounds), or when both draw them after every sweep: unsharded,
      or sharded with \code{roundIter = 1}, whose hyperparameters then
      come from R's generator seeded with the chain's seed, as the
      unsharded chain's do, so that such a sharded fit is the unsharded
      fit, bit for bit.  After the run the caller's stream is
      where the seed draws left it, however the chains ran.}
    \item{Generator kinds}{The chains use the caller's \code{RNGkind()};
      other kinds give other draws. Every round of a chain starts from the
      generator state its previous round left in \code{.Random.seed}, in
      whatever process runs it, so all of the above holds for the kinds
      whose whole state is in \code{.Random.seed}: each of R's own uniform
      kinds, with normal kind \code{"Inversion"} (the default),
      \code{"Kinderman-Ramage"} or \code{"Ahrens-Dieter"}. A fit refuses
      the others before anything is drawn, with an error of class
      \code{"ostrabin_input_error"} that names the kind, and so do
      \code{update()} and \code{ostrabinResume()} for a fit or checkpoint
      made under one:
      \describe{
        \item{\code{"Box-Muller"}}{makes normals in pairs and keeps the
          second of each pair in R's memory, outside \code{.Random.seed},
          where no package can read or set it. A round that ends with a
          normal held there would hand it to whatever draws next in that
          process (another chain, or nothing when the next round runs in a
          fresh worker or after \code{update()}), so the draws would depend
          on the plan, the number of workers and where the rounds end.
          Clearing the held normal at every round instead would make them
          depend on \code{roundIter}, and change the draws of fits made so
          far.}
        \item{\code{"Buggy Kinderman-Ramage"}}{\code{set.seed()}, which
          starts every chain, does not allow it.}
        \item{\code{"user-supplied"}}{(uniform or normal kind) keeps its
          state in the user's code, out of \code{.Random.seed}.}
      }}
    \item{Versions}{The compiled draws use the platform's C maths library
      (\code{exp}, \code{log}) and R's own variate code (normals by
      inversion, chi-squares, uniforms), or with \code{generator =
      "parallel"} the package's own (integer arithmetic for the streams,
      \code{log} and \code{sqrt} for the normals and chi-squares).  Another version of Ostrabin, of R
      or of the C library, or another architecture, can change the last bits
      of a density; a unit whose inclusion hangs on those bits then goes the
      other way and the chain continues differently from there.  The draws
      are then as valid as before, but not the same: keep the versions with
      the results when bit-identical reruns matter
      (\code{sessionInfo()}, \code{extSoftVersion()}).  The package is
      compiled without fused multiply-add contraction, so compiler flags of
      that kind do not enter.}
  }
}
\section{Fits of earlier versions}{
  A jointly scored fit draws each unit's inclusion and effects with
  \eqn{\beta_g}{beta_g} integrated out, before \eqn{\beta}
  (\code{\link{ostrabin}}, \sQuote{The chain}); earlier versions drew
  them given \eqn{\beta}.  The two chains have the same posterior but
  not the same draws: \code{options(ostrabin.effectStep = "conditional")}
  (the default is \code{"integrated"}) draws the earlier chain and gives
  the earlier versions' fits bit for bit.  The choice is recorded with the
  run, so \code{update()} and a resumed checkpoint continue the chain they
  began with, and runs begun before there was a choice continue the
  earlier chain.  \code{score = "replicate"} has one chain.
}
\section{How the package holds itself to this}{
  The tests compare every compiled routine, bit for bit, with a plain-R
  implementation of the same operations in the same order, run from the same
  seed on the same machine; those comparisons hold everywhere.  They also
  compare the routines, and whole sweeps on the benchmark's data, with
  results stored in \file{tests/testthat/fixtures}.  Each stored file
  records the platform it was made on (R's version string, the
  architecture and the C library), and the comparisons with it are skipped,
  with a message naming both platforms, wherever one of them differs.
}
\seealso{
  \code{\link{ostrabin}} (\sQuote{Threads}, \sQuote{Seeds and parallel
  chains}), \code{\link{Ostrabin-native}}.
}
\examples{
set.seed(1)
sim <- simulateOstrabin(G = 40, K = 2, T = 3, effectSd = 4)
run <- function(threads) {
  set.seed(7)
  ostrabin(sim, iter = 50, chains = 2, threads = threads, progress = FALSE)
}
identical(run(1)$posterior, run(2)$posterior)
}
\keyword{misc}
