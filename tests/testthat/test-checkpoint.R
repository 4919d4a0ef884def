# Checkpoints: their format holds plain values only, and reading one runs
# no code from it; damaged bytes, parts that do not fit together and data
# other than the run's are refused; a run is saved once per round of each
# chain, and the files of earlier rounds and of crashed writes go.

set.seed(211)
cSim <- simulateOstrabin(G = 40, K = 2, T = 3, propEffect = 0.25, effectSd = 3)
cData <- cSim$data

ckArgs <- list(cData, iter = 24, burnin = 4, chains = 2, keep = c("alpha", "S"),
               units = c(3, 17, 38), roundIter = 8, progress = FALSE)

# A fit with a checkpoint in a directory of its own; the hook, if given,
# sees every block (and may interrupt the run).
checkpointed <- function(..., hook = NULL, seed = 9) {
  dir <- tempfile("ckpt-")
  dir.create(dir)
  path <- file.path(dir, "fit.ckpt")
  old <- options(ostrabin.blockHook = hook)
  on.exit(options(old))
  set.seed(seed)
  fit <- suppressWarnings(
    do.call(ostrabin, utils::modifyList(ckArgs, list(..., checkpoint = path))),
    classes = "ostrabin_interrupted")
  list(path = path, dir = dir, fit = fit)
}

# The run of a fit stopped by a Ctrl-C in chain 1's iteration 10: its
# checkpoint holds chain 1 to iteration 9 and chain 2 not yet started.
interruptAtTen <- function(block, value, i, ch) {
  if (block == "alpha" && ch == 1L && i == 10L)
    signalCondition(structure(class = c("interrupt", "condition"), list()))
  value
}

ckDraws <- function(fit) {
  list(posterior = fit$posterior,
       chains = lapply(fit$chains, function(r)
         r[c("status", "iterations", "kept", "draws", "state")]))
}

# The manifest and a part of the checkpoint at path, and writing them back
# with valid hashes: what a crafted checkpoint can hold.
manifestOf <- function(path) Ostrabin:::readCheckpointFile(path, "run")
partOf <- function(path, ref, kind)
  Ostrabin:::readCheckpointFile(file.path(dirname(path), ref$file), kind, ref)
rewritePart <- function(path, what, edit, chain = 1L) {
  m <- manifestOf(path)
  if (what == "run") return(invisible(Ostrabin:::writeCheckpointFile(
    path, "run", edit(m))))
  ref <- if (what == "chain") m$chains[[chain]] else m[[what]]
  value <- edit(partOf(path, ref, what))
  stem <- file.path(dirname(path), sub("-[0-9a-f]{16}$", "", ref$file))
  new <- if (what == "data") Ostrabin:::writeCheckpointFile(file.path(
    dirname(path), ref$file), what, value)
  else Ostrabin:::writeCheckpointFile(stem, what, value, hashed = TRUE)
  if (what == "chain") m$chains[[chain]] <- new
  else m[[what]][c("file", "bytes", "hash")] <- new
  Ostrabin:::writeCheckpointFile(path, "run", m)
  invisible()
}

test_that("the format keeps every plain value as it was, bit for bit", {
  values <- list(
    NULL, logical(), c(TRUE, NA, FALSE), c(-1L, NA, .Machine$integer.max),
    c(0, -0, 1e-310, NaN, NA, Inf, -Inf, pi),
    # Sparse: mostly zero, with a negative zero kept among them.
    c(rep(0, 90), -0, 3, rep(0, 8)), double(5000), runif(5000),
    c("a", NA, "", "\u00e9t\u00e9"),
    matrix(c(1, 0, 0, 2), 2, dimnames = list(NULL, c("x", "y"))),
    array(1:24, c(2, 3, 4)),
    list(a = 1L, b = list(c = "d", e = NULL), list()),
    stats::setNames(1:3, c("u", "v", "w")))
  file <- tempfile()
  for (v in values) {
    w <- Ostrabin:::writeCheckpointFile(file, "settings", list(v))
    expect_identical(Ostrabin:::readCheckpointFile(file, "settings", w),
                     list(v), info = deparse(v)[1L])
  }
  # Sparse vectors take their bits and their nonzero values only.
  w <- Ostrabin:::writeCheckpointFile(file, "settings", double(8000))
  expect_lt(w$bytes, 8000 * 8 / 4)
  # What the format does not hold is not written.
  for (v in list(function() 1, new.env(), quote(x), factor("a"),
                 structure(1, class = "foo")))
    expect_error(Ostrabin:::writeCheckpointFile(file, "settings", list(v)),
                 "cannot hold")
})

test_that("a crafted file is refused, and none of the code it carries runs", {
  marker <- tempfile("ran-")
  plant <- bquote(file.create(.(marker)))
  path <- tempfile()
  # Files of the earlier format, R's serialization, whatever they hold: an
  # active binding in a piece's state, a promise, a closure, an external
  # pointer, and the same compressed.
  active <- new.env()
  makeActiveBinding("state", eval(bquote(function() .(plant))), active)
  promised <- new.env()
  eval(bquote(delayedAssign("state", .(plant), eval.env = globalenv(),
                            assign.env = promised)))
  closure <- eval(bquote(function(...) .(plant)))
  pointer <- getNativeSymbolInfo("ostrabinHash", "Ostrabin")$address
  old <- function(piece) list(format = "ostrabin-checkpoint-1",
                              run = list(chains = list(list(pieces = list(piece)))),
                              data = cData)
  crafted <- list(
    "active binding" = function() saveRDS(old(active), path, compress = FALSE),
    promise = function() saveRDS(promised, path, compress = FALSE),
    closure = function() saveRDS(old(closure), path, compress = FALSE),
    "external pointer" = function() saveRDS(old(pointer), path, compress = FALSE),
    compressed = function() saveRDS(old(active), path),
    serialized = function() writeBin(serialize(old(closure), NULL), path),
    # The package's own format with a value of a type it does not have.
    "unknown type" = function() .Call(Ostrabin:::C_ostrabinWriteFile, path, list(
      Ostrabin:::fileHeader("run"),
      writeBin(c(7L, 0L, 0L, 0L), raw(), size = 4L, endian = "little"))))
  for (case in names(crafted)) {
    unlink(c(path, marker))
    crafted[[case]]()
    expect_error(ostrabinResume(path, progress = FALSE),
                 if (case == "unknown type") "not a valid Ostrabin checkpoint: a value of unknown type"
                 else "earlier version of Ostrabin .* does not read",
                 class = "ostrabin_input_error", info = case)
    expect_error(ostrabinResume(path, data = cSim, progress = FALSE),
                 class = "ostrabin_input_error", info = case)
    expect_false(file.exists(marker), info = case)
  }
})

test_that("damaged, missing or swapped parts are refused as damaged", {
  ck <- checkpointed()
  m <- manifestOf(ck$path)
  flip <- function(file, at = NULL) function() {
    b <- readBin(file, "raw", file.size(file))
    at <- if (is.null(at)) length(b) %/% 2L else at
    b[at] <- xor(b[at], as.raw(1L))
    writeBin(b, file)
  }
  chain1 <- file.path(ck$dir, m$chains[[1L]]$file)
  chain2 <- file.path(ck$dir, m$chains[[2L]]$file)
  data <- file.path(ck$dir, m$data$file)
  cases <- list(
    "a byte of the manifest" = flip(ck$path, 30L),
    "a byte of a chain's state" = flip(chain1),
    "a byte of the data" = flip(data),
    "a byte of a trailer" = flip(chain2, file.size(chain2) - 3L),
    "a chain cut short" = function() writeBin(
      readBin(chain1, "raw", file.size(chain1) - 100L), chain1),
    "a chain missing" = function() unlink(chain2),
    "a chain in another's place" = function() file.copy(chain2, chain1,
                                                        overwrite = TRUE),
    "the settings missing" = function() unlink(file.path(ck$dir, m$settings$file)))
  keep <- tempfile("intact-")
  dir.create(keep)
  file.copy(list.files(ck$dir, full.names = TRUE), keep)
  for (case in names(cases)) {
    unlink(list.files(ck$dir, full.names = TRUE))
    file.copy(list.files(keep, full.names = TRUE), ck$dir)
    cases[[case]]()
    expect_error(ostrabinResume(ck$path, progress = FALSE), "is damaged",
                 class = "ostrabin_input_error", info = case)
  }
  # The intact copy still resumes to the fit.
  unlink(list.files(ck$dir, full.names = TRUE))
  file.copy(list.files(keep, full.names = TRUE), ck$dir)
  expect_identical(ckDraws(ostrabinResume(ck$path, progress = FALSE)),
                   ckDraws(ck$fit))
})

test_that("sizes and settings that do not fit the rest are refused before anything runs", {
  ck <- checkpointed(shardSize = 15, hook = interruptAtTen)
  keep <- tempfile("intact-")
  dir.create(keep)
  file.copy(list.files(ck$dir, full.names = TRUE), keep)
  setting <- function(name, value) function(s) {
    s$cfg[name] <- list(value)
    s
  }
  piece <- function(edit) function(v) {
    v$pieces[[2L]] <- edit(v$pieces[[2L]])
    v
  }
  cases <- list(
    list("settings", setting("threads", 2000L), "threads = 2000 exceeds the limit"),
    list("settings", setting("threads", 2.5), "threads must be integer"),
    list("settings", setting("iter", 6L), "done must be a whole number in 0..6"),
    list("settings", setting("burnin", 24L), "burnin must be a whole number in 0..23"),
    list("settings", setting("units", c(3L, 17L, 99L)), "units must be whole numbers in 1..G = 40"),
    list("settings", setting("units", c(17L, 3L, 38L)), "units must be distinct units among 1..G = 40, sorted"),
    list("settings", setting("shardSize", 10L), "must have 4 pieces"),
    list("settings", setting("chains", 3L), "seeds must be integer of length 3"),
    list("settings", setting("rngKind", c("user-supplied", "Inversion", "Rejection")),
         "rngKind must name one of R's own generators"),
    list("settings", setting("keep", c("S", "alpha")), "keep must name distinct blocks"),
    list("settings", setting("generator", "Philox"),
         "generator must be one of \"R\", \"parallel\", not \"Philox\""),
    list("settings", setting("effectStep", "collapsed"),
         "effectStep must be one of \"integrated\", \"conditional\", not \"collapsed\""),
    list("settings", setting("slabWeight", rep(1, 39)), "must be numeric \\(double\\) of length 40"),
    list("settings", function(s) { s$seeds <- s$seeds[1L]; s }, "seeds must be integer of length 2"),
    list("data", function(d) { d$G <- 41L; d }, "data\\$G = 41 disagrees"),
    list("run", function(m) { m$data$G <- 41L; m }, "slabWeight must be numeric \\(double\\) of length 41"),
    list("run", function(m) { m$data$K <- 3L; m }, "SigmaAlpha must be numeric \\(double\\) 3 x 3"),
    list("run", function(m) { m$chains <- m$chains[1L]; m }, "names 1 chain files for 2 chains"),
    list("chain", piece(function(p) { p$state$beta <- p$state$beta[-1L]; p }),
         "state\\$beta must be numeric \\(double\\) of length 30"),
    list("chain", piece(function(p) { p$state$S <- as.integer(p$state$S); p }),
         "state\\$S must be numeric \\(double\\)"),
    list("chain", piece(function(p) { p$rng <- p$rng[-7L]; p }),
         "rng must be integer of length 7"),
    list("chain", piece(function(p) { p$rng[1L] <- 10403L; p }),
         "rng is not a state of the L'Ecuyer-CMRG generator"),
    list("chain", piece(function(p) { p$sums$n <- 100; p }),
         "running sums count 100 iterations"),
    list("chain", piece(function(p) { p$done <- 16L; p }), "done must be the chain's 8"),
    list("chain", function(v) { v$pieces <- v$pieces[-3L]; v }, "must have 3 pieces"),
    list("chain", function(v) { v$draws$alpha <- v$draws$alpha[-1L, ]; v },
         "the draws of alpha must be numeric \\(double\\) 4 x 6"),
    list("chain", function(v) { v$status <- "complete"; v }, "complete after 8 of 24"),
    list("chain", function(v) { v$chain <- 2L; v }, "another chain's"))
  for (case in cases) {
    unlink(list.files(ck$dir, full.names = TRUE))
    file.copy(list.files(keep, full.names = TRUE), ck$dir)
    rewritePart(ck$path, case[[1L]], case[[2L]])
    calls <- new.env()
    calls$n <- 0L
    trace("runAndFinish", bquote(assign("n", 1L, envir = .(calls))),
          where = asNamespace("Ostrabin"), print = FALSE)
    expect_error(ostrabinResume(ck$path, progress = FALSE),
                 paste0("not a valid Ostrabin checkpoint: .*", case[[3L]]),
                 class = "ostrabin_input_error", info = case[[3L]])
    untrace("runAndFinish", where = asNamespace("Ostrabin"))
    expect_identical(calls$n, 0L)
  }
})

test_that("a resume or an update refuses other data, and goes on with them when told to", {
  ck <- checkpointed(hook = interruptAtTen)
  expect_identical(ck$fit$chains[[1L]]$iterations, 9L)
  # A resume writes on: each one goes on from a copy of the checkpoint.
  copy <- function() {
    dir <- tempfile("copy-")
    dir.create(dir)
    file.copy(list.files(ck$dir, full.names = TRUE), dir)
    file.path(dir, basename(ck$path))
  }
  full <- checkpointed()$fit
  reordered <- ostrabinData(cData$Y0[40:1, ], cData$Y1[40:1, ], 2L)
  swapped <- cData
  # Units 3 and 17, whose draws are kept, trade their first values.
  swapped$Y0[c(3L, 17L)] <- swapped$Y0[c(17L, 3L)]
  named <- ostrabinData(`rownames<-`(cData$Y0, paste0("u", 1:40)), cData$Y1, 2L)
  others <- list(reordered = reordered, swapped = swapped, named = named)
  for (o in names(others)) {
    expect_identical(sum(others[[o]]$Y0), sum(cData$Y0), info = o)
    expect_error(ostrabinResume(ck$path, data = others[[o]], progress = FALSE),
                 "not the data the fit was made from .*newData = TRUE",
                 class = "ostrabin_input_error", info = o)
    expect_error(update(full, iter = 4, data = others[[o]], progress = FALSE),
                 "not the data the fit was made from",
                 class = "ostrabin_input_error", info = o)
  }
  expect_error(ostrabinResume(ck$path, data = ostrabinData(cData$Y0[-1L, ],
                                                           cData$Y1[-1L, ], 2L),
                              newData = TRUE, progress = FALSE),
               "G x K x T = 39 x 2 x 3, where the fit has 40 x 2 x 3",
               class = "ostrabin_input_error")
  # The same data given, or none, resume to the uninterrupted fit.
  expect_identical(ckDraws(ostrabinResume(copy(), data = cSim, progress = FALSE)),
                   ckDraws(full))
  expect_identical(ckDraws(ostrabinResume(copy(), progress = FALSE)),
                   ckDraws(full))
  # With newData = TRUE the run goes on with the other data: the saved
  # iterations are the run's, the rest are drawn given the new data, and
  # the fit then knows them as its data.
  moved <- ostrabinResume(copy(), data = swapped, newData = TRUE,
                          progress = FALSE)
  expect_identical(vapply(moved$chains, `[[`, "", "status"),
                   c("complete", "complete"))
  saved <- 1:5  # kept iterations 5..9 of chain 1
  expect_identical(moved$chains[[1L]]$draws$alpha[saved, ],
                   full$chains[[1L]]$draws$alpha[saved, ])
  expect_false(identical(moved$chains[[1L]]$draws$S, full$chains[[1L]]$draws$S))
  expect_s3_class(update(moved, iter = 4, data = swapped, progress = FALSE),
                  "ostrabin_fit")
  expect_error(update(moved, iter = 4, data = cData, progress = FALSE),
               "not the data the fit was made from")
  again <- update(full, iter = 4, data = reordered, newData = TRUE,
                  progress = FALSE)
  expect_identical(again$iter, 28L)
  expect_identical(Ostrabin:::dataFingerprint(reordered), again$run$dataCheck)
})

test_that("a chain is saved once per round, every shard done; no partial file or earlier part is left", {
  for (shardSize in list(NULL, 15)) {
    log <- new.env()
    log$saves <- list()
    trace("writeCheckpointFile", bquote(if (kind == "chain")
      assign("saves", c(get("saves", envir = .(log)), list(c(
        value$chain, unique(vapply(value$pieces, `[[`, 0L, "done"))))),
        envir = .(log))),
      where = asNamespace("Ostrabin"), print = FALSE)
    ck <- checkpointed(shardSize = shardSize)
    untrace("writeCheckpointFile", where = asNamespace("Ostrabin"))
    saves <- do.call(rbind, log$saves)
    # Every save holds whole rounds; each round of each chain is saved once
    # (a chain not yet started is saved as it starts, once).
    expect_identical(ncol(saves), 2L)
    for (c in 1:2)
      expect_identical(sort(saves[saves[, 1L] == c, 2L]),
                       if (c == 1L) c(8L, 16L, 24L) else c(0L, 8L, 16L, 24L),
                       info = format(shardSize))
    m <- manifestOf(ck$path)
    expect_setequal(list.files(ck$dir, all.files = TRUE, no.. = TRUE),
                    c("fit.ckpt", m$settings$file, m$data$file,
                      vapply(m$chains, `[[`, "", "file")))
  }
  # What a crash leaves (partial files, parts no manifest names) goes with
  # the next save; files of others stay.
  ck <- checkpointed(hook = interruptAtTen)
  left <- c("fit.ckpt.partial", "fit.ckpt.chain1.partial",
            "fit.ckpt.chain2-0123456789abcdef", "fit.ckpt.data-0123456789abcdef.partial")
  file.create(file.path(ck$dir, c(left, "fit.ckpt.notes", "fit.ckpt.chain1-old")))
  resumed <- ostrabinResume(ck$path, progress = FALSE)
  files <- list.files(ck$dir, all.files = TRUE, no.. = TRUE)
  expect_length(intersect(files, left), 0L)
  expect_false(any(grepl("partial", files)))
  expect_true(all(c("fit.ckpt.notes", "fit.ckpt.chain1-old") %in% files))
})

test_that("bytes changed behind a valid hash are refused with an input error, or resume", {
  ck <- checkpointed(variant = "shift", shardSize = 15, hook = interruptAtTen,
                     keep = c("alpha", "alfa0"))
  keep <- tempfile("intact-")
  dir.create(keep)
  file.copy(list.files(ck$dir, full.names = TRUE), keep)
  # A file's bytes before its trailer, some changed or cut, written again
  # with a trailer (and the manifest's record) that match them.
  remake <- function(file) {
    b <- readBin(file, "raw", file.size(file))
    body <- b[seq_len(length(b) - 32L)]
    at <- sample(25:length(body), sample(1:12, 1L), replace = TRUE)
    body[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
    if (runif(1L) < 0.2) body <- body[seq_len(sample(25:length(body), 1L))]
    .Call(Ostrabin:::C_ostrabinWriteFile, file, list(body))
  }
  set.seed(17)
  outcomes <- character()
  for (i in 1:40) {
    unlink(list.files(ck$dir, full.names = TRUE))
    file.copy(list.files(keep, full.names = TRUE), ck$dir)
    m <- manifestOf(ck$path)
    what <- sample(c("run", "settings", "chain", "data"), 1L)
    if (what == "run") remake(ck$path)
    else {
      k <- sample(seq_along(m$chains), 1L)
      ref <- if (what == "chain") m$chains[[k]] else m[[what]]
      w <- remake(file.path(ck$dir, ref$file))
      if (what == "chain") m$chains[[k]][c("bytes", "hash")] <- w
      else m[[what]][c("bytes", "hash")] <- w
      Ostrabin:::writeCheckpointFile(ck$path, "run", m)
    }
    outcomes[i] <- tryCatch({
      suppressWarnings(ostrabinResume(ck$path, progress = FALSE))
      "resumed"
    }, ostrabin_error = function(e)
      if (inherits(e, "ostrabin_input_error")) "refused"
      # A chain that fails on values changed in its state still gives its
      # fit, with the error.
      else if (!is.null(e$fit)) "resumed"
      else conditionMessage(e),
    error = function(e) conditionMessage(e))
  }
  expect_true(all(outcomes %in% c("refused", "resumed")),
              info = paste(setdiff(outcomes, c("refused", "resumed")), collapse = "; "))
  expect_true("refused" %in% outcomes)
})

test_that("a fit resumed from its finished checkpoint reports the run's sampling time and refers to its data", {
  ck <- checkpointed()
  saved <- Ostrabin:::readCheckpoint(ck$path, readData = FALSE)$run$seconds
  # The manifest's time is the sampling up to the last save, within the
  # fit's own.
  expect_gt(saved, 0)
  expect_lte(saved, ck$fit$seconds)
  started <- proc.time()[["elapsed"]]
  again <- unconverged(ostrabinResume(ck$path, progress = FALSE))
  took <- proc.time()[["elapsed"]] - started
  expect_gte(again$seconds, saved)
  expect_lte(again$seconds, saved + took)
  # Read from the checkpoint, the data are the fit's to go on with.
  expect_identical(again$data, cData)
  expect_identical(ckDraws(unconverged(update(again, iter = 8, progress = FALSE))),
                   ckDraws(unconverged(update(ck$fit, iter = 8, progress = FALSE))))
})

test_that("a run on the parallel generator resumes to the uninterrupted fit, sharded or not", {
  skip_on_cran()
  # Settings written before the generator could be chosen hold none: the
  # run resumes on R's.
  ck <- checkpointed(generator = "R", hook = interruptAtTen)
  rewritePart(ck$path, "settings", function(s) {
    s$cfg$generator <- NULL
    s
  })
  expect_identical(ckDraws(ostrabinResume(ck$path, progress = FALSE)),
                   ckDraws(checkpointed(generator = "R")$fit))
  for (shardSize in list(NULL, 15L)) {
    whole <- checkpointed(generator = "parallel", shardSize = shardSize)
    ck <- checkpointed(generator = "parallel", shardSize = shardSize,
                       hook = interruptAtTen)
    expect_identical(Ostrabin:::readCheckpoint(ck$path)$run$cfg$generator,
                     "parallel")
    expect_identical(ckDraws(ostrabinResume(ck$path, progress = FALSE)),
                     ckDraws(whole$fit), info = format(shardSize))
  }
})

test_that("a checkpoint and a fit saved before groups could differ in size go on to the bits they would have had", {
  # Written by the version before: 20 units, K = 2, T = 3, two chains of 8
  # iterations with a checkpoint, and the draws of the same fit run to 8 and
  # to 12 iterations.
  dir <- withr::local_tempdir()
  file.copy(list.files(test_path("fixtures", "one-size"), full.names = TRUE), dir)
  # The run goes on writing its checkpoint where it was written, "one-size.ckpt".
  withr::local_dir(dir)
  drawsOf <- function(f) lapply(f$chains, function(r) r[c("status", "iterations", "draws")])
  before <- readRDS(file.path(dir, "draws.rds"))
  resumed <- ostrabinResume(file.path(dir, "one-size.ckpt"))
  expect_identical(drawsOf(resumed), before$draws8)
  expect_identical(drawsOf(update(resumed, iter = 4)), before$draws12)

  oldFit <- readRDS(file.path(dir, "fit8.rds"))
  expect_output(print(oldFit), "T = 3")
  expect_error(update(oldFit, iter = 4), "data lacks element T0; rebuild it with ostrabinData")
  saved <- unclass(readRDS(file.path(dir, "data.rds")))
  data <- ostrabinData(saved$Y0, saved$Y1, K = 2)
  expect_identical(drawsOf(update(oldFit, iter = 4, data = data)), before$draws12)
  swapped <- saved$Y1
  swapped[1:2, ] <- swapped[2:1, ]
  expect_error(update(oldFit, iter = 4, data = ostrabinData(saved$Y0, swapped, K = 2)),
               "not the data the fit was made from")
})
