# R's generator kinds (RNGkind()): under every kind a fit accepts, the seed
# reproduces it across threads, plans, shards and extensions, as
# ?reproducibility says; a kind whose state is not all in .Random.seed is
# refused before anything is drawn.

set.seed(409)
gData <- simulateOstrabin(G = 40, K = 3, T = 3, propEffect = 0.25,
                          effectSd = 3)$data

# R's generator, whose kinds these are (the parallel one: test-streams.R).
gArgs <- list(gData, iter = 24, burnin = 4, chains = 2, generator = "R",
              keep = c("alpha", "S", "inclusion"), units = c(3, 17, 38),
              roundIter = 8, progress = FALSE)

gFit <- function(..., seed = 9) {
  if (!is.null(seed)) set.seed(seed)
  do.call(ostrabin, utils::modifyList(gArgs, list(...)))
}

gDraws <- function(fit) {
  list(posterior = fit$posterior,
       chains = lapply(fit$chains, function(r)
         r[c("status", "iterations", "kept", "draws", "state")]))
}

# Runs code under the generator kinds `kinds` (RNGkind()'s three), then puts
# the caller's kinds and stream back.
underKinds <- function(kinds, code) {
  old <- RNGkind()
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    suppressWarnings(RNGkind(old[1L], old[2L], old[3L]))
    if (is.null(seed)) rm(".Random.seed", envir = globalenv())
    else assign(".Random.seed", seed, envir = globalenv())
  })
  suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
  code
}

# A refused call draws nothing: the caller's kinds and stream are as they were.
expectRefused <- function(call, pattern, info) {
  kinds <- RNGkind()
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  expect_error(call, pattern, class = "ostrabin_input_error", info = info)
  expect_identical(RNGkind(), kinds, info = info)
  expect_identical(get0(".Random.seed", envir = globalenv(), inherits = FALSE),
                   seed, info = info)
}

test_that("under every kind a fit accepts, the seed gives the same fit however it runs", {
  skip_on_cran()  # starts worker processes
  skipIfSanitized()  # the workers would load the instrumented library
  kinds <- list(
    c("Mersenne-Twister", "Inversion", "Rejection"),
    c("Mersenne-Twister", "Kinderman-Ramage", "Rejection"),
    c("Mersenne-Twister", "Ahrens-Dieter", "Rejection"),
    c("Wichmann-Hill", "Kinderman-Ramage", "Rejection"),
    c("Super-Duper", "Inversion", "Rejection"),
    c("Knuth-TAOCP-2002", "Ahrens-Dieter", "Rejection"),
    c("Knuth-TAOCP", "Kinderman-Ramage", "Rejection"),
    c("L'Ecuyer-CMRG", "Inversion", "Rejection"))
  shardSizes <- list(NULL, 15)
  cases <- expand.grid(kind = seq_along(kinds), shards = seq_along(shardSizes))
  label <- function(i) paste(paste(kinds[[cases$kind[i]]][1:2], collapse = " / "),
                             "shardSize", format(shardSizes[[cases$shards[i]]]))
  each <- function(f) lapply(seq_len(nrow(cases)), function(i)
    underKinds(kinds[[cases$kind[i]]], f(shardSizes[[cases$shards[i]]])))
  # Sequentially: one thread, two, two parallel chains, and the run in two
  # calls (12 iterations end in mid-round; the extension is the whole run).
  ref <- each(function(shardSize) gDraws(gFit(shardSize = shardSize)))
  others <- list(
    "threads = 2" = function(shardSize)
      gDraws(gFit(shardSize = shardSize, threads = 2)),
    "cores = 2" = function(shardSize)
      gDraws(gFit(shardSize = shardSize, cores = 2)),
    update = function(shardSize)
      gDraws(update(gFit(shardSize = shardSize, iter = 12), iter = 12,
                    data = gData, progress = FALSE)))
  for (o in names(others)) {
    got <- each(others[[o]])
    for (i in seq_along(ref))
      expect_identical(got[[i]], ref[[i]], info = paste(label(i), o))
  }
  # Every round in a fresh worker process.
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  got <- each(function(shardSize) gDraws(gFit(shardSize = shardSize)))
  for (i in seq_along(ref))
    expect_identical(got[[i]], ref[[i]], info = paste(label(i), "multisession"))
})

test_that("a generator kind whose state is not all in .Random.seed is refused before anything is drawn", {
  refused <- list(
    list(kinds = c("Mersenne-Twister", "Box-Muller", "Rejection"),
         pattern = "R keeps the second normal of each Box-Muller pair"),
    list(kinds = c("L'Ecuyer-CMRG", "Box-Muller", "Rejection"), shardSize = 15,
         pattern = "R keeps the second normal of each Box-Muller pair"),
    list(kinds = c("Mersenne-Twister", "Buggy Kinderman-Ramage", "Rejection"),
         pattern = "set.seed\\(\\) does not allow it"))
  for (r in refused) underKinds(r$kinds, {
    set.seed(3)
    expectRefused(gFit(shardSize = r$shardSize, seed = NULL), paste0(
      "^RNGkind\\(\\) has normal.kind \"", r$kinds[2L],
      "\", which a fit cannot use: ", r$pattern, ".*; use normal.kind ",
      "\"Inversion\" \\(the default\\), \"Kinderman-Ramage\" or ",
      "\"Ahrens-Dieter\"$"), info = r$kinds[2L])
  })
  # A fit or checkpoint made under Box-Muller (by an earlier version) is
  # neither extended nor resumed.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  fit <- gFit(iter = 12, checkpoint = path)
  fit$run$cfg$rngKind[2L] <- "Box-Muller"
  # The checkpoint's settings rewritten as a file of the format.
  manifest <- Ostrabin:::readCheckpointFile(path, "run")
  ref <- manifest$settings
  settings <- Ostrabin:::readCheckpointFile(
    file.path(dirname(path), ref$file), "settings", ref)
  settings$cfg$rngKind[2L] <- "Box-Muller"
  manifest$settings[c("file", "bytes", "hash")] <- Ostrabin:::writeCheckpointFile(
    file.path(dirname(path), sub("-[0-9a-f]{16}$", "", ref$file)), "settings",
    settings, hashed = TRUE)
  Ostrabin:::writeCheckpointFile(path, "run", manifest)
  pattern <- paste0("^the fit's generator \\(RNGkind\\(\\) when it was made\\) ",
                    "has normal.kind \"Box-Muller\", which a fit cannot use")
  set.seed(3)
  expectRefused(update(fit, iter = 12, data = gData, progress = FALSE),
                pattern, "update")
  expectRefused(ostrabinResume(path, progress = FALSE),
                paste0("is not a valid Ostrabin checkpoint: ",
                       sub("^\\^", "", pattern)), "ostrabinResume")
})

test_that("user-supplied generators are refused before anything is drawn", {
  skip_on_cran()  # compiles a generator
  dir <- tempfile("generator-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  src <- file.path(dir, "generator.c")
  writeLines(c(
    "#include <R_ext/Random.h>",
    "static unsigned int state = 2024;",
    "static double value;",
    "static double next(void) {",
    "  state = 69069u * state + 1u;",
    "  return (state + 0.5) / 4294967296.0;",
    "}",
    "double *user_unif_rand(void) { value = next(); return &value; }",
    "double *user_norm_rand(void) {",
    "  double s = -6.0;",
    "  for (int i = 0; i < 12; i++) s += next();",
    "  value = s;",
    "  return &value;",
    "}"), src)
  built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
                   stdout = FALSE, stderr = FALSE)
  lib <- file.path(dir, paste0("generator", .Platform$dynlib.ext))
  skip_if(built != 0L || !file.exists(lib), "cannot compile a generator")
  dyn.load(lib)
  on.exit(dyn.unload(lib), add = TRUE, after = FALSE)
  cases <- list(
    list(kinds = c("user-supplied", "Inversion", "Rejection"),
         pattern = "^RNGkind\\(\\) has kind \"user-supplied\", which a fit cannot use"),
    list(kinds = c("Mersenne-Twister", "user-supplied", "Rejection"),
         pattern = "^RNGkind\\(\\) has normal.kind \"user-supplied\", which a fit cannot use"))
  for (case in cases) underKinds(case$kinds, {
    set.seed(3)
    expectRefused(gFit(seed = NULL), case$pattern, info = case$kinds[1:2])
  })
})
