# Validated draws, one per compiled routine.  Each checks all of its inputs
# before the .C call (so a refused call draws nothing from the random
# stream), returns the routine's result as it comes back, and checks that it
# is finite.  Inputs are never modified: R passes copies to .C.

drawAlfa0 <- function(data, beta, alpha, S) {
  checkData(data)
  beta <- checkUnitMatrix(beta, "beta", data)
  alpha <- checkUnitMatrix(alpha, "alpha", data)
  stack <- covarianceStack(checkCovarianceArray(S, data))
  out <- rawAlfa0(data, beta, alpha, stack)
  checkDrawFinite(out, "conditionalNPAlfa0")
  out
}

drawBeta <- function(data, alpha, S) {
  checkData(data)
  checkBalanced(data, "drawBeta")
  alpha <- checkUnitMatrix(alpha, "alpha", data)
  stack <- covarianceStack(checkCovarianceArray(S, data))
  out <- rawBeta(data, alpha, stack)
  checkDrawFinite(out, "conditionalBeta")
  out
}

drawS <- function(data, beta, alpha, priorScale, priorDf) {
  checkData(data)
  checkBalanced(data, "drawS")
  beta <- checkUnitMatrix(beta, "beta", data)
  alpha <- checkUnitMatrix(alpha, "alpha", data)
  priorScale <- checkSpd(priorScale, "priorScale", data$K)
  priorDf <- checkPriorDf(priorDf, data)
  out <- covarianceArray(rawS(data, beta, alpha, priorScale, priorDf),
                         data$G, data$K)
  checkDrawFinite(out, "conditionalSg")
  out
}

drawAlpha <- function(data, beta, S, SigmaAlpha, slabWeight = rep(1, data$G),
                      slabProb) {
  checkData(data)
  beta <- checkUnitMatrix(beta, "beta", data)
  stack <- covarianceStack(checkCovarianceArray(S, data))
  SigmaAlpha <- checkSpd(SigmaAlpha, "SigmaAlpha", data$K)
  slab <- checkSlab(slabProb, slabWeight, data)
  out <- rawAlpha(data, beta, stack, SigmaAlpha, slab$slabWeight,
                  slab$slabProb)
  checkDrawFinite(out, "conditionalALLAlfa")
  out
}

drawAlphaShift <- function(data, beta, shift, S, SigmaAlpha,
                           slabWeight = rep(1, data$G), slabProb) {
  checkData(data)
  beta <- checkUnitMatrix(beta, "beta", data)
  shift <- checkUnitMatrix(shift, "shift", data)
  stack <- covarianceStack(checkCovarianceArray(S, data))
  SigmaAlpha <- checkSpd(SigmaAlpha, "SigmaAlpha", data$K)
  slab <- checkSlab(slabProb, slabWeight, data)
  out <- rawAlpha(data, beta, stack, SigmaAlpha, slab$slabWeight,
                  slab$slabProb, shift = shift)
  checkDrawFinite(out, "conditionalNPAlfa")
  out
}
