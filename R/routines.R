# Unchecked callers of the compiled routines.  Every argument must already be
# validated (see validate.R): the routines trust their caller completely.
# Covariances travel as the stack the routines use, a (G*K) x K matrix whose
# rows g*K .. g*K+K-1 hold S_g; covarianceArray()/covarianceStack() convert
# from and to the K x K x G arrays that users see.

covarianceStack <- function(S) {
  d <- dim(S)
  matrix(as.double(aperm(S, c(1L, 3L, 2L))), d[3L] * d[1L], d[1L])
}

covarianceArray <- function(stack, G, K) {
  aperm(array(as.double(stack), c(K, G, K)), c(1L, 3L, 2L))
}

# The arguments of every compiled routine, in order; the last, `out`, is
# the storage the routine fills with its draw.  Tests and the benchmark
# build their calls from this list.
routineArguments <- list(
  conditionalNPAlfa0 = c("G", "K", "T", "offsets", "lambda", "Y1", "beta",
                         "alpha", "S", "out"),
  conditionalBeta = c("G", "K", "T", "offsets", "lambda", "Y0", "Y1", "alpha",
                      "S", "out"),
  conditionalSg = c("G", "K", "T", "offsets", "lambda", "Y0", "Y1", "beta",
                    "alpha", "priorScale", "priorDf", "out"),
  conditionalALLAlfa = c("G", "K", "T", "offsets", "lambda", "Y1", "beta",
                         "S", "SigmaAlpha", "slabWeight", "slabProb", "out"),
  conditionalNPAlfa = c("G", "K", "T", "offsets", "lambda", "Y1", "beta",
                        "shift", "S", "SigmaAlpha", "slabWeight", "slabProb",
                        "out"))
# The jointly scored alpha routines take the arguments of the per-replicate
# ones.
routineArguments$conditionalALLAlfaJoint <- routineArguments$conditionalALLAlfa
routineArguments$conditionalNPAlfaJoint <- routineArguments$conditionalNPAlfa

# One .C call of `routine` with the named arguments in `args` (the data's
# fields among them); returns the filled `out`.
callRoutine <- function(routine, args) {
  symbol <- get(paste0("C_", routine), envir = asNamespace("Ostrabin"))
  out <- do.call(.C, c(list(symbol),
                       unname(args[routineArguments[[routine]]])))
  out[[length(out)]]
}

# The data as the routines of both groups take them: one T and one set of
# offsets, so only data whose groups share them (balanced(data)).
dataArguments <- function(data) {
  data[c("G", "K", "T", "offsets", "lambda", "Y0", "Y1")]
}

# The data as the routines that read Y1 alone take them.
y1Arguments <- function(data) {
  list(G = data$G, K = data$K, T = data$T1, offsets = data$offsets1,
       lambda = data$lambda, Y1 = data$Y1)
}

rawAlfa0 <- function(data, beta, alpha, stack) {
  callRoutine("conditionalNPAlfa0", c(y1Arguments(data), list(
    beta = beta, alpha = alpha, S = stack, out = double(data$G))))
}

rawBeta <- function(data, alpha, stack) {
  out <- callRoutine("conditionalBeta", c(dataArguments(data), list(
    alpha = alpha, S = stack, out = double(data$G * data$K))))
  matrix(out, data$G, data$K)
}

rawS <- function(data, beta, alpha, priorScale, priorDf) {
  out <- callRoutine("conditionalSg", c(dataArguments(data), list(
    beta = beta, alpha = alpha, priorScale = priorScale,
    priorDf = as.double(priorDf), out = double(data$G * data$K * data$K))))
  matrix(out, data$G * data$K, data$K)
}

# shift = NULL draws with known mean beta (conditionalALLAlfa), otherwise
# with known mean beta + shift (conditionalNPAlfa); joint = TRUE scores the
# replicates jointly (conditionalALLAlfaJoint, conditionalNPAlfaJoint).
rawAlpha <- function(data, beta, stack, SigmaAlpha, slabWeight, slabProb,
                     shift = NULL, joint = FALSE) {
  routine <- paste0(if (is.null(shift)) "conditionalALLAlfa"
                    else "conditionalNPAlfa", if (joint) "Joint" else "")
  out <- callRoutine(routine, c(y1Arguments(data), list(
    beta = beta, shift = shift, S = stack, SigmaAlpha = SigmaAlpha,
    slabWeight = slabWeight, slabProb = as.double(slabProb),
    out = double(data$G * data$K))))
  matrix(out, data$G, data$K)
}

# The compiled routine of each block, for a variant and score.
blockRoutines <- function(variant, score) {
  c(beta = "conditionalBeta", S = "conditionalSg",
    alfa0 = "conditionalNPAlfa0", alpha = alphaRoutine(variant, score))
}

# The compiled alpha routine of a variant and score.
alphaRoutine <- function(variant, score) {
  paste0(if (variant == "shift") "conditionalNPAlfa" else "conditionalALLAlfa",
         if (score == "joint") "Joint" else "")
}

# Whether the compiled blocks invert four units' matrices at once with the
# wide (AVX2) kernels; the draws are the same bits either way.  `on` = NA
# asks, TRUE or FALSE switches (TRUE only where the machine has AVX2).
# Returns the state before the call.  For tests and benchmarks.
wideKernels <- function(on = NA) {
  .Call(C_ostrabinWideKernels, as.logical(on))
}

# For tests: lets at most n more worker threads start in this process, as if
# the system refused any beyond them; NA lifts the limit.  Returns the
# setting it replaces (-1 for none).
limitThreadStarts <- function(n) {
  invisible(.Call(C_ostrabinLimitThreadStarts, as.integer(n)))
}
