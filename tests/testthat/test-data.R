# Data as it comes: a long table, a matrix with a table of its samples,
# Bioconductor's containers, and column names that reveal another layout.

set.seed(401)
dG <- 4L; dK <- 3L; dT <- 2L
dY0 <- matrix(rnorm(dG * dK * dT), dG, dK * dT,
              dimnames = list(sprintf("unit%d", 1:dG), NULL))
dY1 <- matrix(rnorm(dG * dK * dT), dG, dK * dT,
              dimnames = list(sprintf("unit%d", 1:dG), NULL))
dCoordinates <- c("day0", "day3", "day7")
# Column (k - 1) T + t of Y0 and Y1 as a sample of the long table: group 0
# is "control", group 1 "treated"; the subjects differ between the groups.
dSamples <- data.frame(
  group = rep(c("control", "treated"), each = dK * dT),
  subject = c(sprintf("c%d", rep(1:dT, dK)), sprintf("t%d", rep(1:dT, dK))),
  time = rep(rep(dCoordinates, each = dT), 2L), stringsAsFactors = FALSE)
dWide <- cbind(dY0, dY1)
dLong <- data.frame(
  gene = rep(rownames(dY0), 2L * dK * dT),
  condition = rep(dSamples$group, each = dG),
  subject = rep(dSamples$subject, each = dG),
  time = rep(dSamples$time, each = dG),
  y = as.vector(dWide), stringsAsFactors = FALSE)

fromLong <- function(x, ...) suppressMessages(ostrabinDataLong(
  x, unit = "gene", group = "condition", replicate = "subject",
  coordinate = "time", value = "y", ...))

test_that("a long table in any row order gives the data of the two matrices", {
  reference <- ostrabinData(dY0, dY1, dK)
  expect_message(d <- ostrabinDataLong(
    dLong, unit = "gene", group = "condition", replicate = "subject",
    coordinate = "time", value = "y", groups = c("control", "treated")),
    paste0("G = 4 units, K = 3 coordinates \\(day0, day3, day7\\), T = 2 ",
           "replicates in each group; group 0 \\(Y0, mean beta\\) = \"control\""))
  for (part in c("Y0", "Y1", "G", "K", "T", "offsets", "lambda", "unitNames"))
    expect_identical(d[[part]], reference[[part]], info = part)
  expect_identical(d$design$coordinates, dCoordinates)
  expect_identical(d$design$replicates, list(c("c1", "c2"), c("t1", "t2")))
  expect_output(print(d), "group 1 \\(Y1, mean beta \\+ alpha\\) = \"treated\"")
  # Units in the order they first come, whatever the order of the rows.
  rows <- dLong[sample(nrow(dLong)), ]
  shuffled <- fromLong(rows)
  expect_identical(shuffled$unitNames, unique(rows$gene))
  at <- match(d$unitNames, shuffled$unitNames)
  expect_identical(shuffled$Y0[at, ], d$Y0)
  expect_identical(shuffled$Y1[at, ], d$Y1)
  # The groups the other way round: treated is group 0.
  swapped <- fromLong(dLong, groups = c("treated", "control"))
  expect_identical(swapped$Y0, d$Y1)
  # Factor levels give the order of the units and coordinates.
  f <- dLong
  f$time <- factor(f$time, levels = rev(dCoordinates))
  f$gene <- factor(f$gene, levels = rev(rownames(dY0)))
  reordered <- fromLong(f)
  expect_identical(reordered$unitNames, rev(rownames(dY0)))
  expect_identical(reordered$Y0[, 1:2], d$Y0[4:1, 5:6])
  lambda <- fromLong(dLong, lambda = 1:4)
  expect_identical(lambda$lambda, as.double(1:4))
})

test_that("a long table with a missing, repeated or NA cell, or another design, is refused", {
  three <- dLong
  three$condition[1] <- "other"
  cases <- list(
    list(dLong[-7, ], "1 of the 48 combinations of unit, group, replicate and coordinate is missing .* unit unit3, group \"control\", replicate \"c2\", coordinate \"day0\""),
    list(rbind(dLong, dLong[c(2, 30), ]), "2 combinations .* come more than once, the first: unit unit2, group \"control\", replicate \"c1\", coordinate \"day0\""),
    list(replace(dLong, "y", list(replace(dLong$y, 5, NA))), "column \"y\" of x contains NA \\(row 5\\)"),
    list(replace(dLong, "subject", list(replace(dLong$subject, 9, NA))), "column \"subject\" of x contains NA"),
    list(three, "the group column must hold two groups, not 3"),
    list(replace(dLong, "y", list(as.character(dLong$y))), "column \"y\" of x must be numeric, not character"),
    list(dLong[, -4], "x has no column \"time\""),
    list(as.matrix(dLong), "x must be a data frame"))
  for (case in cases)
    expect_error(fromLong(case[[1L]]), case[[2L]], class = "ostrabin_input_error",
                 info = case[[2L]])
  expect_error(fromLong(dLong, groups = c("control", "placebo")),
               "the group column holds \"treated\", which is not in groups",
               class = "ostrabin_input_error")
  expect_error(fromLong(dLong, groups = "control"), "groups must be two distinct values",
               class = "ostrabin_input_error")
  expect_error(suppressMessages(ostrabinDataLong(dLong, unit = "gene")),
               "x has no column \"group\"", class = "ostrabin_input_error")
})

test_that("groups of different sizes give data with T0 and T1 replicates, complete or refused", {
  # Group "treated" without subject t2: T0 = 2, T1 = 1.
  short <- dLong[!(dLong$condition == "treated" & dLong$subject == "t2"), ]
  kept1 <- (seq_len(dK) - 1L) * dT + 1L  # replicate t1 of each coordinate
  reference <- ostrabinData(dY0, dY1[, kept1], dK)
  expect_message(d <- ostrabinDataLong(
    short, unit = "gene", group = "condition", replicate = "subject",
    coordinate = "time", value = "y"),
    "T0 = 2 replicates in group 0, T1 = 1 replicate in group 1")
  for (part in c("Y0", "Y1", "G", "K", "T0", "T1", "offsets0", "offsets1",
                 "lambda", "unitNames"))
    expect_identical(d[[part]], reference[[part]], info = part)
  expect_null(d$T)
  expect_identical(d$offsets1, 0:2)
  expect_identical(d$design$replicates, list(c("c1", "c2"), "t1"))
  expect_output(print(reference), "T0 = 2 replicates in Y0, T1 = 1 replicate in Y1")
  # The other way round: the larger group is group 1.
  swapped <- fromLong(short, groups = c("treated", "control"))
  expect_identical(c(swapped$T0, swapped$T1), c(1L, 2L))
  expect_identical(swapped$Y1, d$Y0)
  # The matrix and its sample table give the same data.
  at <- !(dSamples$group == "treated" & dSamples$subject == "t2")
  m <- suppressMessages(ostrabinDataMatrix(dWide[, at], dSamples[at, ],
                                           replicate = "subject", coordinate = "time"))
  for (part in c("Y0", "Y1", "T0", "T1", "design"))
    expect_identical(m[[part]], d[[part]], info = part)
  # Still complete: every unit has every replicate of its group.
  expect_error(fromLong(short[-1, ]), paste0(
    "1 of the 36 combinations of unit, group, replicate and coordinate is ",
    "missing .* unit unit1, group \"control\", replicate \"c1\", coordinate \"day0\""),
    class = "ostrabin_input_error")
  last <- which(short$condition == "treated")[1L]
  expect_error(fromLong(short[-last, ]), paste0(
    "1 of the 36 combinations .* is missing .* unit unit1, group \"treated\", ",
    "replicate \"t1\", coordinate \"day0\""), class = "ostrabin_input_error")
  expect_error(fromLong(rbind(short, short[last, ])), paste0(
    "1 combination .* comes more than once, the first: unit unit1, group ",
    "\"treated\", replicate \"t1\", coordinate \"day0\""),
    class = "ostrabin_input_error")
  expect_error(fromLong(replace(short, "y", list(replace(short$y, 3, NA)))),
               "column \"y\" of x contains NA \\(row 3\\)",
               class = "ostrabin_input_error")
})

test_that("a matrix with a sample table, in any column order, gives the same data", {
  reference <- suppressMessages(fromLong(dLong))
  fromMatrix <- function(x, samples = NULL, ...) suppressMessages(ostrabinDataMatrix(
    x, samples, replicate = "subject", coordinate = "time", ...))
  d <- fromMatrix(dWide, dSamples)
  for (part in c("Y0", "Y1", "K", "T", "unitNames", "design"))
    expect_identical(d[[part]], reference[[part]], info = part)
  o <- sample(ncol(dWide))
  expect_identical(fromMatrix(dWide[, o], dSamples[o, ])$Y1, d$Y1)
  # Named columns are matched to the sample table's row names.
  named <- dWide
  colnames(named) <- rownames(dSamples) <- sprintf("s%02d", 1:12)
  expect_identical(fromMatrix(named[, o], dSamples)$Y0, d$Y0)
  expect_error(fromMatrix(dWide, dSamples[-1, ]),
               "samples must have a row for each of the 12 columns",
               class = "ostrabin_input_error")
  expect_error(fromMatrix(dWide, dSamples[c(1, 1:11), ]),
               "comes more than once", class = "ostrabin_input_error")
  expect_error(suppressMessages(ostrabinDataMatrix(dWide)), "samples must be given",
               class = "ostrabin_input_error")

  skip_if_not_installed("Biobase")
  skip_if_not_installed("SummarizedExperiment")
  # In a process of its own: Bioconductor's namespaces, once loaded, stay,
  # and make every full collection of the suite's later fits slow.
  fromContainers <- callr::r(function(named, samples) {
    fromMatrix <- function(x, ...) suppressMessages(Ostrabin::ostrabinDataMatrix(
      x, replicate = "subject", coordinate = "time", ...))
    eset <- Biobase::ExpressionSet(
      named, phenoData = Biobase::AnnotatedDataFrame(samples))
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = named * 0, logs = named), colData = samples)
    list(eset = fromMatrix(eset), se = fromMatrix(se, assay = "logs"))
  }, list(named, dSamples), libpath = .libPaths())
  expect_identical(fromContainers$eset$Y1, d$Y1)
  expect_identical(fromContainers$se$Y0, d$Y0)
  expect_identical(fromContainers$se$unitNames, rownames(dY0))
})

test_that("column names that reveal another layout are refused, those of the layout accepted", {
  byCoordinate <- sprintf("k%d_r%d", rep(1:dK, each = dT), rep(1:dT, dK))
  byReplicate <- sprintf("k%d_r%d", rep(1:dK, dT), rep(1:dT, each = dK))
  cases <- list(
    list(byCoordinate, TRUE),
    list(sprintf("rep%d.time%d", rep(1:dT, dK), rep(1:dK, each = dT)), TRUE),
    list(byReplicate, FALSE),
    list(sprintf("r%d_k%d", rep(1:dT, each = dK), rep(1:dK, dT)), FALSE),
    list(sprintf("time%d_rep%d", rep(1:dK, dT), rep(1:dT, each = dK)), FALSE),
    # Names that do not read as coordinate and replicate say nothing.
    list(sprintf("sample%d", 1:6), TRUE),
    list(c(letters[1:6]), TRUE))
  for (case in cases) {
    Y <- dY0
    colnames(Y) <- case[[1L]]
    if (case[[2L]]) {
      expect_silent(ostrabinData(Y, dY1, dK))
    } else {
      expect_error(ostrabinData(dY0, Y, dK),
                   "the column names of Y1 .* are not in blocks of T = 2 columns",
                   class = "ostrabin_input_error", info = case[[1L]][2L])
    }
  }
  # With K = T the replicate's label tells the two numbers apart.
  square <- matrix(0, 2, 4)
  colnames(square) <- sprintf("s%d_c%d", c(1, 2, 1, 2), c(1, 1, 2, 2))
  expect_silent(ostrabinData(square + rnorm(8), square + rnorm(8), 2))
  colnames(square) <- sprintf("s%d_c%d", c(1, 1, 2, 2), c(1, 2, 1, 2))
  expect_error(ostrabinData(square + rnorm(8), square + rnorm(8), 2),
               "read as coordinate \"c\" and replicate \"s\"",
               class = "ostrabin_input_error")
})
