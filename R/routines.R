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

rawAlfa0 <- function(data, beta, alpha, stack) {
  .C(C_conditionalNPAlfa0, data$G, data$K, data$T, data$offsets, data$lambda,
     data$Y1, beta, alpha, stack, double(data$G))[[10L]]
}

rawBeta <- function(data, alpha, stack) {
  out <- .C(C_conditionalBeta, data$G, data$K, data$T, data$offsets,
            data$lambda, data$Y0, data$Y1, alpha, stack,
            double(data$G * data$K))[[10L]]
  matrix(out, data$G, data$K)
}

rawS <- function(data, beta, alpha, priorScale, priorDf) {
  out <- .C(C_conditionalSg, data$G, data$K, data$T, data$offsets,
            data$lambda, data$Y0, data$Y1, beta, alpha, priorScale,
            as.double(priorDf), double(data$G * data$K * data$K))[[12L]]
  matrix(out, data$G * data$K, data$K)
}

# shift = NULL draws with known mean beta (conditionalALLAlfa), otherwise
# with known mean beta + shift (conditionalNPAlfa); joint = TRUE scores the
# replicates jointly (conditionalALLAlfaJoint, conditionalNPAlfaJoint).
rawAlpha <- function(data, beta, stack, SigmaAlpha, slabWeight, slabProb,
                     shift = NULL, joint = FALSE) {
  G <- data$G
  K <- data$K
  p <- as.double(slabProb)
  out <- double(G * K)
  out <- if (is.null(shift) && joint) {
    .C(C_conditionalALLAlfaJoint, G, K, data$T, data$offsets, data$lambda,
       data$Y1, beta, stack, SigmaAlpha, slabWeight, p, out)[[12L]]
  } else if (is.null(shift)) {
    .C(C_conditionalALLAlfa, G, K, data$T, data$offsets, data$lambda,
       data$Y1, beta, stack, SigmaAlpha, slabWeight, p, out)[[12L]]
  } else if (joint) {
    .C(C_conditionalNPAlfaJoint, G, K, data$T, data$offsets, data$lambda,
       data$Y1, beta, shift, stack, SigmaAlpha, slabWeight, p, out)[[13L]]
  } else {
    .C(C_conditionalNPAlfa, G, K, data$T, data$offsets, data$lambda,
       data$Y1, beta, shift, stack, SigmaAlpha, slabWeight, p, out)[[13L]]
  }
  matrix(out, G, K)
}

# The compiled alpha routine of a variant and score.
alphaRoutine <- function(variant, score) {
  paste0(if (variant == "shift") "conditionalNPAlfa" else "conditionalALLAlfa",
         if (score == "joint") "Joint" else "")
}
