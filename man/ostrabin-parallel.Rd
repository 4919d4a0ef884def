\name{ostrabin-parallel}
\alias{ostrabin-parallel}
\alias{ostrabinResume}
\alias{update.ostrabin_fit}
\title{Running a Fit on Several Processes or Machines, Checkpoints and Extensions}
\description{
  A fit runs in rounds of iterations. Every round of a chain, or of one
  shard of a chain, is a future (package \pkg{future}): the plan set with
  \code{future::\link[future]{plan}()} decides where it runs, in this
  session, in background R sessions, on forked processes, on other
  machines or through a batch scheduler. \code{checkpoint} saves the run
  after every round of each chain, \code{ostrabinResume()} continues a
  saved run, and \code{update()} extends a finished fit.
}
\usage{
ostrabinResume(checkpoint, data = NULL, cores = 1L,
               progress = interactive(), newData = FALSE)

\method{update}{ostrabin_fit}(object, iter, data = object$data, cores = 1L,
       progress = interactive(), newData = FALSE, ...)
}
\arguments{
  \item{checkpoint}{the path of a checkpoint written by
    \code{ostrabin(..., checkpoint = )}.}
  \item{data}{the data the fit was made from: for \code{update()} by
    default those the fit refers to (\code{object$data}, the caller's
    object itself; a fit resumed from the checkpoint of a run at another
    scale, see \code{\link{ostrabin}}, \sQuote{The scale of the data},
    refers to none, and \code{update()} then asks for them); for
    \code{ostrabinResume()}, \code{NULL} uses the copy in the checkpoint.
    Data are compared with the fit's by their dimensions and a fingerprint
    (a hash) of their values in their order, their offsets and unit names:
    other data, the same values with units reordered or two values
    swapped among them, are refused (an error of class
    \code{"ostrabin_input_error"}) unless \code{newData = TRUE}.}
  \item{newData}{\code{TRUE} to go on with other data of the same
    dimensions (G, K and T): the iterations already made stay as they
    are, the rest are drawn given the new data, and the fit from then on
    knows the new data as its own. Fits made by versions of the package
    that recorded only their data's sums need it too.}
  \item{cores}{as in \code{\link{ostrabin}}: 1 uses the plan in force, a
    larger number a local plan of that many workers.}
  \item{progress}{as in \code{\link{ostrabin}}.}
  \item{object}{a fit from \code{\link{ostrabin}} made with
    \code{keepState = TRUE} (the default) whose chains all started and
    none failed.}
  \item{iter}{the number of further iterations of every chain (not the
    new total: \code{update(fit, iter = 1000)} adds 1000).}
  \item{\dots}{nothing: the chains go on with their number, burn-in,
    thinning and generator states, so \code{chains}, \code{thin},
    \code{burnin}, \code{seed} and any other argument are refused with an
    error of class \code{"ostrabin_input_error"} that says so (fit anew
    with \code{\link{ostrabin}} to change them).}
}
\details{
  \subsection{Where the work runs}{
    Chains run in parallel when the plan has several workers, for example
    \preformatted{
future::plan(future::multisession, workers = 4)   # background R sessions
fit <- ostrabin(d, chains = 4)}
    \code{ostrabin(d, cores = 4)} is a shorthand for a local plan of four
    workers for that fit (forked processes where forking is available). A
    worker loads the package from the main session's library when it can
    see it, otherwise from its own: on other machines the package must be
    installed. Other machines over SSH:
    \preformatted{
future::plan(future::cluster, workers = c("host1", "host1", "host2", "host2"))}
    A Slurm cluster through \pkg{future.batchtools}, one job per round of
    one shard:
    \preformatted{
future::plan(future.batchtools::batchtools_slurm,
             template = "slurm.tmpl",
             resources = list(ncpus = 1, memory = "2G", walltime = 3600))}
    with a template \file{slurm.tmpl} such as
    \preformatted{
#!/bin/bash
#SBATCH --job-name=<\%= job.name \%>
#SBATCH --output=<\%= log.file \%>
#SBATCH --error=<\%= log.file \%>
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=<\%= resources$ncpus \%>
#SBATCH --mem=<\%= resources$memory \%>
#SBATCH --time=<\%= ceiling(resources$walltime / 60) \%>
module load R
Rscript -e 'batchtools::doJobCollection("<\%= uri \%>")'}
    (SGE, LSF and PBS work the same way with \code{batchtools_sge},
    \code{batchtools_lsf} and \code{batchtools_openlava} or
    \code{batchtools_torque}). Within each worker, \code{threads} threads
    share the arithmetic of each block.
  }
  \subsection{Shards}{
    Given the hyperparameters the units are independent, so a chain can be
    split into shards of \code{shardSize} consecutive units, each a
    sub-chain of its own units: only a shard's rows of the data travel to
    the worker that runs it, and a worker holds its shard, never the whole
    data. Chain c's shards draw from successive L'Ecuyer-CMRG streams
    (\code{\link[parallel]{nextRNGStream}}) started from the chain's seed,
    so that a fit depends on the seed and the shard size only, never on
    the plan or the number of workers.

    Without shards a round sends a worker the whole data and the chain's
    state and running sums, about 590 MB at G = 10^6, K = 4, T = 3: more
    than \pkg{future} lets a future carry by default (500 MB,
    \code{options(future.globals.maxSize)}), and the chain then fails
    with \pkg{future}'s message. Shard such fits, or raise the option.

    Learned hyperparameters (the slab proportion and the slab covariance)
    couple the units. In a sharded fit each round of \code{roundIter}
    sweeps (10 by default) runs with the hyperparameters fixed; between
    rounds the driver draws new values from their full conditionals given
    every shard's state, from the chain's own stream. Updating them once
    per round instead of once per sweep is a Gibbs sampler all the same
    (each update leaves the posterior invariant), but they move less often:
    their draws repeat within a round, and their effective sample size per
    iteration is lower. An unsharded fit draws them after every sweep.

    Choosing a shard size: large enough that a round of a shard takes
    seconds (every round moves the shard's data and state to its worker
    and back: with K = 4, T = 3 about 560 bytes per unit), small enough
    that there are several shards per worker, so that the workers stay busy
    while the last shards of a round finish. For \eqn{10^6} units on 8
    workers, shards of 62,500 units (16 per chain) keep every worker busy.
    Sharding a fit of a few thousand units only adds overhead.
  }
  \subsection{Rounds, checkpoints, resuming and extending}{
    Each round of a piece returns its state, running sums, kept draws and
    generator state; the driver keeps every completed round. With
    \code{checkpoint = "fit.ckpt"} the run is saved each time a chain has
    finished a round (in a sharded fit, once every shard of the chain has
    finished it). If the R session dies,
    \preformatted{fit <- ostrabinResume("fit.ckpt")}
    continues from the last saved round of each chain, and the fit is
    bit-identical to that of an uninterrupted run. A finished fit is
    extended by
    \preformatted{fit <- update(fit, iter = 1000)}
    which is bit-identical to one run of \code{fit$iter + 1000} iterations
    with the same burn-in and thinning: rounds end at the multiples of
    \code{roundIter}, so they fall the same way in both. Like
    \code{ostrabin()}, \code{update()} first refuses an extension whose
    draws would pass \code{getOption("ostrabin.maxDrawBytes")} or whose
    estimated peak (its copies of the chains' states, the new and the
    assembled draws, the new fit's summary) would exceed the memory
    available (see Memory in \code{\link{ostrabin}}).
  }
  \subsection{The checkpoint's files}{
    A checkpoint is the file \code{checkpoint} and its parts beside it, in
    the same directory: \file{fit.ckpt.settings-*} (the run's settings,
    seeds and call), \file{fit.ckpt.data-*} (the data, at the fit's scale)
    and one \file{fit.ckpt.chain<c>-*} per chain (its state, running sums,
    generator state and kept draws). The settings and the data are written
    once per session, a chain's part when it has finished a round, then the
    manifest \file{fit.ckpt}, which names the parts with their sizes and
    hashes. Every file is written under a name ending in \file{.partial}
    and renamed into place, so that a crash while writing leaves the
    previous checkpoint whole; what a crash leaves behind, and the parts of
    earlier rounds, are removed once the next save is in place. To move a
    checkpoint, move all its files (or give \code{data} to
    \code{ostrabinResume()}, which then needs no data part).

    The files are in the package's own format, which holds numbers,
    strings and lists of them and nothing else: reading a checkpoint never
    runs code from it, so one received from someone else can be resumed
    safely. Before anything runs, \code{ostrabinResume()} checks every
    file's size and hash against the manifest (a mismatch is reported as a
    damaged checkpoint), then every setting, size and state in it against
    the rest (the number of units against each shard and each state's
    dimensions, the threads against the limit of 1024, the iterations,
    kept positions and generator states against the settings), and refuses
    a checkpoint that does not fit together. Checkpoints of earlier
    versions of the package, which were R serializations
    (\code{saveRDS()}), are refused: reading that format can run code the
    file contains. The data a resume goes on with are those of the
    checkpoint, or \code{data} compared with them (see \code{newData}).
    A fit's \code{call} keeps objects that were given inline (through
    \code{do.call()}) as the symbol \code{`<object>`} once resumed.
  }
  \subsection{Faults}{
    A round whose worker dies (its process killed, its machine lost) is run
    again from the state it started from, up to
    \code{getOption("ostrabin.retries", 2)} more times for each round
    (every round has its own count); the fit is the same as an undisturbed
    one. Where a plan lost a worker, the plan's workers are started anew
    once the other rounds under way are in. A job that a scheduler refuses
    is retried the same way. A chain whose round keeps failing ends with an
    error of class \code{"ostrabin_chain_error"} whose message carries the
    backend's own, and whose element \code{fit} holds every completed
    round; \code{update(e$fit, iter = , data = )} goes on from there. Ctrl-C stops submitting work
    and returns every completed round with a warning (see
    \code{\link{ostrabin}}).
  }
  \subsection{What a seed reproduces}{
    \code{set.seed(s)} before \code{ostrabin()} gives the same fit for any
    plan, number of workers, number of \code{threads}, \code{roundIter}
    of an unsharded fit, and through any number of checkpoints, resumes
    and extensions, under every generator kind a fit accepts (see
    \code{\link{reproducibility}}). A different shard size gives a
    different fit (the same posterior). Across versions of R, of the package and of the
    platform's maths library the draws may differ in their last bits.
  }
}
\value{
  A fit, as from \code{\link{ostrabin}}.
}
\seealso{\code{\link{ostrabin}}; \code{future::\link[future]{plan}};
  \code{vignette("future-1-overview", package = "future")}.}
\examples{
d <- simulateOstrabin(G = 300, K = 2, T = 3)
path <- tempfile(fileext = ".ckpt")
set.seed(1)
fit <- ostrabin(d, iter = 40, chains = 2, shardSize = 100, roundIter = 10,
                checkpoint = path, progress = FALSE)
# The same run continued from its checkpoint (here: already complete).
again <- ostrabinResume(path, progress = FALSE)
identical(fit$posterior, again$posterior)
# Twenty more iterations.
longer <- update(fit, iter = 20, progress = FALSE)  # on the data fit refers to
longer$iter
unlink(Sys.glob(paste0(path, "*")))
}
