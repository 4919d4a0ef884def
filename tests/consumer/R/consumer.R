consumerInverse <- function(A) .Call(consumer_inverse, A)
consumerRmnorm <- function(n, mean, Sigma) .Call(consumer_rmnorm, as.integer(n), mean, Sigma)
consumerDmnorm <- function(x, mean, Sigma) .Call(consumer_dmnorm, x, mean, Sigma)
consumerSameAddress <- function(name) .Call(consumer_same_address, name)
