# Settings, scores and the report of bench/realdata.R.

# One row per setting.  family "real": spike-ins into a real source (type
# std: effects scaled to the unit's noise, raw: in the data's units; prop 0:
# the bare null split); family "sim": simulated data with unit noise scaled
# by exp(N(0, sdlog^2)) or multivariate t replicates with tdf degrees of
# freedom.
realdataSettings <- function() {
  real <- do.call(rbind, lapply(c("prostate", "ALL", "pigs"), function(src)
    data.frame(family = "real", source = src, type = c("std", "raw", "std"),
               prop = c(0.05, 0.05, 0), sdlog = 0, tdf = Inf)))
  real$setting <- ifelse(real$prop == 0, paste(real$source, "null"),
                         sprintf("%s %s 5%%", real$source, real$type))
  sim <- data.frame(family = "sim", source = "sim", type = "",
                    prop = c(0.1, 0.05, 0.1, 0.05, 0.1, 0.05, 0.1, 0.05, 0.1),
                    sdlog = c(0, 0.3, 0.3, 0.5, 0.5, 0, 0, 0, 0),
                    tdf = c(Inf, Inf, Inf, Inf, Inf, 3, 3, 5, 5))
  sim$setting <- sprintf("sim %s %g%%",
                         ifelse(sim$sdlog > 0, paste0("sdlog", sim$sdlog),
                                ifelse(is.finite(sim$tdf), paste0("t", sim$tdf), "model")),
                         100 * sim$prop)
  s <- rbind(real, sim)
  rownames(s) <- NULL
  s
}

# The load average as `uptime` prints it.
uptimeLine <- function() {
  out <- tryCatch(system2("uptime", stdout = TRUE), error = function(e) "")
  trimws(sub(".*load average:", "load average:", out[1L]))
}

# One row per data set and method: the selection's size, FDP and power at
# the nominal FDR, the AUC, the power at limma's realised FDP on the same
# data set, and the method's own figures (info).
scoreResults <- function(results, dataSets, methodNames) {
  byKey <- list()
  for (r in results) {
    if (inherits(r, "try-error") || !is.list(r)) next
    byKey[[paste(r$key, r$method)]] <- r
  }
  rows <- list()
  for (key in names(dataSets)) {
    d <- dataSets[[key]]
    limma <- byKey[[paste(key, "limma")]]
    limmaLevel <- if (isTRUE(limma$ok)) selectionFdp(limma$selected, d$truth) else NA_real_
    for (m in methodNames) {
      r <- byKey[[paste(key, m)]]
      ok <- isTRUE(r$ok)
      info <- if (ok) r$info else list()
      val <- function(n) if (is.null(info[[n]])) NA else info[[n]]
      rows[[length(rows) + 1L]] <- data.frame(
        setting = d$setting, rep = d$rep, seed = d$seed, G = length(d$truth),
        K = d$K, T = d$T, nTrue = sum(d$truth), method = m, ok = ok,
        selected = if (ok) sum(r$selected) else NA,
        fdp = if (ok) selectionFdp(r$selected, d$truth) else NA,
        power = if (ok) selectionPower(r$selected, d$truth) else NA,
        auc = if (ok) rankAuc(r$score, d$truth) else NA,
        limmaFdp = limmaLevel,
        powerAtLimmaFdp = if (ok && !is.na(limmaLevel)) powerAtFdp(r$score, d$truth, limmaLevel) else NA,
        slabProb = val("slabProb"), priorDf = val("priorDf"),
        slabScale = val("slabScale"), spikeScale = val("spikeScale"),
        unitScaleVar = val("unitScaleVar"),
        iterations = val("iterations"),
        rhatMax = val("rhatMax"), essBulkMin = val("essBulkMin"),
        rhatWorst = as.character(val("rhatWorst")),
        seconds = if (ok && !is.null(info$seconds)) info$seconds else NA,
        note = d$note,
        message = if (ok || is.null(r$message)) "" else r$message,
        stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

fmt <- function(x, digits = 3)
  ifelse(is.na(x), "n/a", formatC(x, digits = digits, format = "f"))
mdRow <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")
mdHead <- function(cells) c(mdRow(cells), mdRow(rep("---", length(cells))))

methodLabel <- function(m)
  switch(m, ostrabin = "Ostrabin (defaults)", noise = "Ostrabin, slab = \"noise\"",
         limma = "limma",
         hotelling = "Hotelling T^2 / Welch t", m)

# Mean of a column over the seeds of one setting and method (NA if none).
cellMean <- function(tab, col, setting, method, f = mean) {
  x <- tab[[col]][tab$setting == setting & tab$method == method]
  x <- x[!is.na(x)]
  if (!length(x)) NA_real_ else f(x)
}

realdataReport <- function(tab, info, settings, methodNames) {
  m <- info$machine
  lines <- c(
    "# Real data benchmark: spike-ins into real null data, and noise off the model",
    "",
    sprintf("- Command: `%s` (from the repository root)", info$command),
    sprintf("- Date: %s; wall time %.1f min with %d processes at a time", info$date,
            info$wallMinutes, info$cores),
    sprintf("- Load (`uptime`): %s at the start, %s at the end", info$loadStart, info$loadEnd),
    sprintf("- Machine: nproc %d, %s, %.0f GB; %s; %s", m$cores, m$cpu, m$memGB, m$os, m$r),
    sprintf("- Ostrabin %s at commit %s%s; the model at %s, %d core(s) per fit",
            info$version, info$commit,
            if (info$dirty) " (R/ or src/ with uncommitted changes)" else "", info$iter,
            if (is.null(info$fitCores)) 1L else info$fitCores),
    sprintf("- %d data sets (seeds) per setting; every figure is the mean over them", info$seeds))
  for (s in names(info$sources)) {
    src <- info$sources[[s]]
    found <- if (is.null(src$nAtFdr) || src$nAtFdr == src$nDiscoveries) ""
             else sprintf(" (%d at BH %g: the %d smallest p-values)", src$nAtFdr,
                          discoveryFdr, src$nDiscoveries)
    lines <- c(lines, sprintf(
      "- %s: %s; G = %d, K = %d, %d null subjects; %d real discoveries%s",
      s, src$source, src$G, src$K, src$N, src$nDiscoveries, found))
  }
  notes <- unique(tab[, c("setting", "note")])
  lines <- c(lines, "", "Group sizes (T0 = T1):", "",
             paste0("- ", vapply(split(notes$note, notes$setting), function(x)
               paste(unique(x), collapse = "; "), ""), " (",
               names(split(notes$note, notes$setting)), ")"))
  lines <- c(lines, "", "## Per setting and method", "",
    paste0("FDP and power of the selection at a nominal FDR of 0.05 (the model: ",
           "Bayesian FDR, `selectUnits()`; limma and Hotelling: Benjamini-Hochberg); ",
           "AUC of the ranking; power of the method's ranking at limma's realised FDP ",
           "on the same data set; units selected; the model's learned slab proportion ",
           "(true share in brackets), largest R-hat (rank-normalized, posterior) and ",
           "smallest bulk ESS over its learned hyperparameters; seconds per fit. Null ",
           "settings: no unit has an effect, so every selected unit is false."),
    "",
    mdHead(c("setting", "method", "FDP", "power", "AUC", "power at limma's FDP",
             "selected", "slab prop. (true)", "max R-hat", "min bulk ESS", "s")))
  for (s in unique(settings$setting)) for (meth in methodNames) {
    a <- function(col, f = mean) cellMean(tab, col, s, meth, f)
    if (all(is.na(tab$ok[tab$setting == s & tab$method == meth]))) next
    prop <- settings$prop[settings$setting == s]
    lines <- c(lines, mdRow(c(s, methodLabel(meth), fmt(a("fdp")), fmt(a("power")),
      fmt(a("auc")), fmt(a("powerAtLimmaFdp")), fmt(a("selected"), 1),
      if (is.na(a("slabProb"))) "" else sprintf("%s (%g)", fmt(a("slabProb")), prop),
      fmt(a("rhatMax", max)), fmt(a("essBulkMin", min), 0), fmt(a("seconds"), 0))))
  }
  lines <- c(lines, "", "## Summary", "", summaryTable(tab, settings, methodNames))
  failed <- tab[!tab$ok, c("setting", "rep", "method", "message")]
  if (nrow(failed)) {
    lines <- c(lines, "", "## Failed runs", "")
    for (k in seq_len(nrow(failed)))
      lines <- c(lines, sprintf("- %s, seed %d, %s: %s", failed$setting[k],
                                failed$rep[k], failed$method[k],
                                if (nzchar(failed$message[k])) failed$message[k] else "no result"))
  }
  lines
}

# Every method per setting in one line: each cell lists the methods'
# figures in the order of the header.
summaryTable <- function(tab, settings, methodNames) {
  models <- methodNames[vapply(methodNames, function(m)
    any(!is.na(tab$slabProb[tab$method == m])), NA)]
  all <- paste(methodNames, collapse = " / ")
  out <- mdHead(c("setting", paste("FDP,", all), paste("AUC,", all),
                  paste("power at limma's FDP,", all),
                  paste("selected on the null,", all),
                  paste("max R-hat,", paste(models, collapse = " / "))))
  for (s in unique(settings$setting)) {
    cells <- function(col, ms, digits = 3, f = mean)
      paste(vapply(ms, function(m) fmt(cellMean(tab, col, s, m, f), digits), ""),
            collapse = " / ")
    null <- settings$prop[settings$setting == s] == 0
    out <- c(out, mdRow(c(s,
      if (null) "" else cells("fdp", methodNames),
      if (null) "" else cells("auc", methodNames),
      if (null) "" else cells("powerAtLimmaFdp", methodNames),
      if (!null) "" else cells("selected", methodNames, 1),
      if (length(models)) cells("rhatMax", models, f = max) else "")))
  }
  out
}
