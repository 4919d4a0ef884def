# The data set the samplers work on.  All checks of Y0, Y1, K, offsets and
# lambda happen here, once; the draw functions only confirm that the object
# is intact (checkData).

ostrabinData <- function(Y0, Y1, K, offsets = NULL, lambda = NULL) {
  parts <- checkDataParts(Y0, Y1, K, offsets, lambda)
  structure(parts, class = "ostrabin_data")
}

print.ostrabin_data <- function(x, ...) {
  cat(sprintf(
    "Ostrabin data: G = %d units, K = %d coordinates, T = %d replicate%s in each of Y0 and Y1\n",
    x$G, x$K, x$T, if (x$T == 1L) "" else "s"))
  natural <- identical(x$offsets, (seq_len(x$K) - 1L) * x$T)
  cat("  offsets:", if (natural) "coordinate blocks of T columns" else
        paste(x$offsets, collapse = " "), "\n")
  r <- range(x$lambda)
  cat("  lambda:", if (r[1L] == r[2L]) format(r[1L])
      else paste(format(r), collapse = " .. "), "\n")
  if (!is.null(x$unitNames))
    cat("  units:", paste(utils::head(x$unitNames, 3L), collapse = ", "),
        if (x$G > 3L) "..." else "", "\n")
  invisible(x)
}
