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
    A Slurm cluster through \pkg{future.batchtools}, with the package's
    template:
    \preformatted{
future::plan(future.batchtools::batchtools_slurm,
             template = system.file("templates", "slurm.tmpl",
                                    package = "Ostrabin"),
             resources = list(ncpus = 1, memory = "2G", walltime = 3600))}
    The template (\file{templates/slurm.tmpl} in the package's
    installation) asks for \code{ncpus} cores, \code{memory} (as
    \option{--mem} takes it) and \code{walltime} seconds per job, and
    \code{partition} if given; copy it to add what a cluster needs, such as
    \samp{module load R}, keeping its \samp{--array} line. Under such a
    plan the rounds ready to start (every shard of a chain's next round)
    go to the scheduler together, in one submission: one array job,
    whose tasks run one round each. The jobs must see the directory
    \code{getOption("future.cache.path", ".future")} (by default in the
    working directory) and the package's installation, on a cluster
    through a shared file system. \env{USER} is set to the session's user
    for the scheduler's commands where it is not set (as under cron or in
    a container): batchtools finds its jobs by it. A Slurm set up by hand
    needs each node's \code{RealMemory} in \file{slurm.conf} (as
    \command{slurmd -C} prints it), or it refuses every job that asks for
    memory, and \code{SelectType=select/cons_tres} for several jobs to
    share a node; \file{tools/slurm/run.sh} in the package's repository
    sets up such a single-node Slurm and runs this recipe on it.
    SGE, LSF and PBS work the same way with \code{batchtools_sge},
    \code{batchtools_lsf} and \code{batchtools_openlava} or
    \code{batchtools_torque} and a template of their own: the rounds ready
    go in one array job where the template writes the array's lines (it
    uses \code{array.jobs}, as batchtools' own templates do), otherwise
    in one submission of one job each. Within each worker, \code{threads} threads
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

    With \code{roundIter = 1} and \code{generator = "parallel"} (the
    default) a sharded fit with learned hyperparameters draws them after
    every sweep, as the unsharded fit does, and is that fit bit for bit:
    each unit's variates come from its own stream whatever its shard, and
    the hyperparameters from the chain's stream of R's generator given
    every slab unit's effects in unit order. On a plan of several workers
    (multisession, multicore, or \code{cores} > 1) the fit starts as many
    R processes of its own on this machine (at most one per shard), each
    connected to the main process by a socket, and sends each its shards'
    data and state once. A sweep then carries the hyperparameters to each
    worker and brings back its shards' slab units and their effects; the
    main process draws the hyperparameters and sends the next sweep. The
    shards' states come back to the main process about every tenth of the
    run (the synchronisation points, where a checkpoint is written) and at
    the end; the workers are stopped when the fit returns, however it
    ends. A worker that dies is started anew and the chains go back to
    their last synchronisation point, so it costs the sweeps since then
    and the fit stays the same bits; a chain whose sweep loses its worker
    more than \code{getOption("ostrabin.retries", 2)} times in a row ends
    with an error. A Ctrl-C lets the sweeps under way finish (within
    \code{getOption("ostrabin.stopWait", 5)} seconds; a second Ctrl-C stops
    waiting, and a chain not brought back by then keeps its last
    synchronisation point), brings back every chain as of its last
    completed sweep and stops the workers. On the sequential plan, and on
    a batch scheduler's (whose jobs cannot hold a shard from one sweep to
    the next), the shards run one after the other in the main process, to
    the same bits.
    Measured at G = 10^6, K = 4, T = 3 (one chain, 200 iterations, 8 shards
    on 8 workers, on a machine of 15 cores already at a load of 10 to 18):
    70 s and 81 s in two runs, against 270 s and 272 s for the unsharded
    fit on one thread and 74 s and 119 s on 8 threads, the same draws in
    every one (\file{bench/README.md} in the
    package's sources).
    With \code{generator = "R"}, or a \code{roundIter} above 1, the
    hyperparameters are drawn between rounds as above, from the chain's
    L'Ecuyer-CMRG stream; with \code{generator = "R"} and
    \code{roundIter = 1} that is after every sweep too, and the fit is the
    same on every plan, but not the unsharded fit: there each shard's
    units draw from the shard's own stream.

    Choosing a shard size: large enough that a round of a shard takes
    seconds (every round moves the shard's data and state to its worker
    and back: with K = 4, T = 3 about 560 bytes per unit), small enough
    that there are several shards per worker, so that the workers stay busy
    while the last shards of a round finish. For \eqn{10^6} units on 8
    workers, shards of 62,500 units (16 per chain) keep every worker busy.
    Sharding a fit of a few thousand units only adds overhead.

    On a batch scheduler every round of a shard is a job of its own, which
    starts R, loads the package and reads its round before it draws
    anything. Measured on a single-node Slurm (15 cores, 2 chains of 16
    shards of 5,000 units, K = 4, T = 3, rounds of 10 iterations): the main
    process spent 0.08 s per job submitting them (about 13 jobs per second,
    each submission about 1.3 s, of which batchtools waits 1 s), where one
    future per round had cost 1.45 s per job (0.7 jobs per second, at most
    3 jobs running at once); 11 jobs ran at once (as many as the node's
    memory took at 2 GB each); a job ran 1 to 2 s, of which about 0.1 s was
    the round's work; the fit took 28 s against 11 s on the sequential
    plan. With shards of 10,000 units and rounds of 100 iterations (about
    2.3 s of work per job; 160,000 units, 200 iterations) a job ran 4 s
    and the fit took 37 s against 144 s on the sequential plan. So give a shard's round at least 20 s of work on a cluster
    (ten times the 2 s a job costs to start), with \code{roundIter} or
    \code{shardSize}: at about 2.3 microseconds per unit and iteration
    (K = 4, T = 3, one thread), shards of 62,500 units need rounds of
    some 150 iterations, or \code{threads} and cores per job to match.
    Longer rounds move the learned hyperparameters less often (see
    above). Where jobs wait in a queue, every round also waits its turn:
    on a busy cluster a sharded fit pays that wait once per round.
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
    is retried the same way, and so is a scheduler's job that ends without
    a result (cancelled, or stopped for its time or memory). A chain whose round keeps failing ends with an
    error of class \code{"ostrabin_chain_error"} whose message carries the
    backend's own (for a refused job the scheduler's, such as
    \samp{sbatch: error: Batch job submission failed: Requested node
    configuration is not available}; for a job that ended without a
    result, the last lines of its log), and whose element \code{fit} holds every completed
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
