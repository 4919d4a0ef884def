consumerInverse <- function(A) .Call(consumer_inverse, A)
consumerRmnorm <- function(n, mean, Sigma) .Call(consumer_rmnorm, as.integer(n), mean, Sigma)
consumerDmnorm <- function(x, mean, Sigma) .Call(consumer_dmnorm, x, mean, Sigma)
consumerSameAddress <- function(name) .Call(consumer_same_address, name)
consumerALLAlfaJoint <- function(G, K, T, offsets, lambda, Y1, beta, S,
                                 SigmaAlpha, slabWeight, slabProb, alpha) {
  .Call(consumer_all_alfa_joint, as.integer(G), as.integer(K), as.integer(T),
        as.integer(offsets), as.double(lambda), as.double(Y1), as.double(beta),
        as.double(S), as.double(SigmaAlpha), as.double(slabWeight),
        as.double(slabProb), as.double(alpha))
}
