# The report: bench/results/latest.md (tables), latest.png (per-sweep cost
# against K, one line per engine) and latest.csv (every timing row), and on
# request the same tables pasted into bench/README.md.

# Microseconds with three significant digits; "~" marks an estimate.
fmtUs <- function(x, status = rep("measured", length(x))) {
  out <- ifelse(is.na(x), "n/a",
         ifelse(x >= 100, sprintf("%.0f", x),
         ifelse(x >= 10, sprintf("%.1f", x), sprintf("%.2f", x))))
  ifelse(!is.na(x) & status == "estimated", paste0("~", out), out)
}

fmtRatio <- function(num, den, estimated = FALSE) {
  r <- num / den
  out <- ifelse(is.na(r) | !is.finite(r), "", sprintf("%.1fx", r))
  ifelse(out != "" & estimated, paste0("~", out), out)
}

fmtInt <- function(x) format(x, scientific = FALSE, trim = TRUE)

fmtNum <- function(x, digits = 1L) {
  ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = digits,
                                   big.mark = ","))
}

mdTable <- function(header, rows) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
    vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"), ""))
}

# The value of one cell of the long table, and whether it is an estimate.
lookup <- function(rows, engine, kind, name, G, K, T) {
  hit <- rows[rows$engine == engine & rows$kind == kind & rows$name == name &
                rows$G == G & rows$K == K & rows$T == T, , drop = FALSE]
  if (!nrow(hit)) return(list(value = NA_real_, status = "absent"))
  list(value = hit$perUnitUs[1L], status = hit$status[1L])
}

sweepSection <- function(rows) {
  sw <- rows[rows$kind %in% c("sweep", "driver"), , drop = FALSE]
  if (!nrow(sw)) return(character())
  keys <- unique(sw[!is.na(sw$G), c("name", "G", "K", "T")])
  keys <- keys[order(keys$name, keys$G, keys$T, keys$K), , drop = FALSE]
  cols <- list(c("now", "sweep"), c("now", "driver"), c("baseline", "sweep"),
               c("plain R", "sweep"), c("JAGS", "sweep"))
  body <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    cells <- lapply(cols, function(c)
      lookup(rows, c[1L], c[2L], k$name, k$G, k$K, k$T))
    val <- vapply(cells, `[[`, 0, "value")
    est <- vapply(cells, function(x) x$status == "estimated", NA)
    ratio <- function(j) fmtRatio(val[j], val[1L], est[j] || est[1L])
    c(k$name, k$G, k$K, k$T,
      vapply(cells, function(x) fmtUs(x$value, x$status), ""),
      ratio(3L), ratio(4L), ratio(5L), ratio(2L))
  })
  c("## Whole sweeps: microseconds per unit per sweep", "",
    paste("One Gibbs sweep of all G units (effect: beta, S, alpha; shift:",
          "beta, S, alfa0, alpha).  Ratios are the other engine's time over",
          "Ostrabin now (raw .C sweeps): above 1x Ostrabin now is faster;",
          "the driver column is the R driver's time over the raw sweep."), "",
    mdTable(c("variant", "G", "K", "T", "now .C", "now ostrabin()",
              "baseline .C", "plain R", "JAGS", "baseline / now",
              "plain R / now", "JAGS / now", "driver / .C"), body), "")
}

routineSection <- function(rows, Gs) {
  rt <- rows[rows$kind == "routine", , drop = FALSE]
  if (!nrow(rt)) return(character())
  baseG <- min(Gs)
  out <- c("## Each routine alone: microseconds per unit per call", "",
           paste0("Median of repeated raw .C calls on the true state of the ",
                  "simulated data.  \"~\" marks cells not run because the ",
                  "call would have exceeded the per-call time or memory cap ",
                  "(see the list of skipped cells); they show the per-unit ",
                  "cost measured at the next smaller G.  The baseline is ",
                  "measured at G = ", baseG, " only."), "")
  for (r in unique(rt$name)) {
    x <- rt[rt$name == r, , drop = FALSE]
    cells <- unique(x[, c("K", "T")])
    cells <- cells[order(cells$K, cells$T), , drop = FALSE]
    body <- lapply(seq_len(nrow(cells)), function(i) {
      K <- cells$K[i]; T <- cells$T[i]
      now <- lapply(Gs, function(G) lookup(rows, "now", "routine", r, G, K, T))
      base <- lookup(rows, "baseline", "routine", r, baseG, K, T)
      c(K, T, vapply(now, function(v) fmtUs(v$value, v$status), ""),
        fmtUs(base$value, base$status),
        fmtRatio(base$value, now[[1L]]$value))
    })
    out <- c(out, paste0("### ", r), "",
             mdTable(c("K", "T", paste0("G=", fmtInt(Gs)), paste0("baseline G=", fmtInt(baseG)),
                       "baseline / now"), body), "")
  }
  out
}

essSection <- function(ess) {
  if (is.null(ess) || !nrow(ess)) return(character())
  jags <- ess[ess$engine == "JAGS", , drop = FALSE]
  jb <- if (nrow(jags)) jags$essBetaPerSec[1L] else NA
  ji <- if (nrow(jags)) jags$essInclPerSec[1L] else NA
  body <- lapply(seq_len(nrow(ess)), function(i) {
    e <- ess[i, ]
    c(e$engine, e$method, e$n, fmtNum(e$seconds, 2L),
      fmtNum(e$essBetaMedian), fmtNum(e$essBetaMin), fmtNum(e$essBetaPerSec),
      fmtNum(e$essInclMedian), fmtNum(e$essInclPerSec),
      sprintf("%s of %s", e$inclConstant, e$inclTracked),
      fmtRatio(e$essBetaPerSec, jb), fmtRatio(e$essInclPerSec, ji),
      e$note)
  })
  e1 <- ess[1L, ]
  c(sprintf("## Effective samples per second (effect variant, G = %d, K = %d, T = %d)",
            e1$G, e1$K, e1$T), "",
    paste0("coda::effectiveSize of the beta coordinates and the inclusion ",
           "indicators (alpha_g != 0) of the first units, after ", e1$burnin,
           " burn-in sweeps from the same start; seconds are the sampling ",
           "time of the kept sweeps of all G units (JAGS: jags.samples only, ",
           "compilation excluded).  Indicators that never changed are left ",
           "out of the indicator ESS.  The last columns divide by JAGS."), "",
    mdTable(c("engine", "method", "sweeps", "seconds", "median ESS beta",
              "min ESS beta", "ESS/s beta", "median ESS incl.", "ESS/s incl.",
              "constant incl.", "ESS/s beta vs JAGS", "ESS/s incl. vs JAGS",
              "note"), body), "")
}

memorySection <- function(memory, rows, grid) {
  out <- character()
  if (!is.null(memory) && nrow(memory)) {
    body <- lapply(seq_len(nrow(memory)), function(i) {
      m <- memory[i, ]
      c(m$routine, fmtInt(m$G), m$K, m$T, fmtNum(m$heapBytes / 2^20),
        fmtNum(m$heapBytes / m$G, 0L), fmtNum(m$rssBytes / 2^20),
        fmtNum(m$seconds, 2L), m$note)
    })
    out <- c("## Memory of one call", "",
             paste("Each routine called once in a fresh process.  R heap peak:",
                   "gc()'s \"max used\" minus what was in use before the call,",
                   "so it counts the routine's R_alloc scratch and the copies",
                   ".C makes of its arguments.  VmHWM: growth of the process's",
                   "peak resident set during the call."), "",
             mdTable(c("routine", "G", "K", "T", "R heap peak MB",
                       "bytes per unit", "VmHWM growth MB", "call s", "note"),
                     body), "")
  }
  rt <- rows[rows$engine == "now" & rows$kind == "routine" &
               rows$status == "measured" & rows$G == min(grid$G), , drop = FALSE]
  if (nrow(rt)) {
    Ts <- sort(unique(rt$T))
    Ks <- sort(unique(rt$K))
    body <- list()
    for (r in unique(rt$name)) for (T in Ts) {
      body[[length(body) + 1L]] <- c(r, T, vapply(Ks, function(K) {
        hit <- rt[rt$name == r & rt$K == K & rt$T == T, , drop = FALSE]
        if (nrow(hit)) fmtNum(hit$peakBytes[1L] / hit$G[1L] / 1024, 2L) else ""
      }, ""))
    }
    out <- c(out, sprintf(paste("R heap peak per unit of one call at G = %d",
                                "(kB per unit, from the timing runs):"),
                          min(grid$G)), "",
             mdTable(c("routine", "T", paste0("K=", Ks)), body), "")
  }
  out
}

jagsSection <- function(rows) {
  j <- rows[rows$engine == "JAGS", , drop = FALSE]
  if (!nrow(j)) return(character())
  body <- lapply(seq_len(nrow(j)), function(i)
    c(j$G[i], j$K[i], j$T[i], j$reps[i], fmtNum(j$seconds[i], 3L),
      sub(";? ?data [-0-9.e+]+", "", j$note[i])))
  c("## JAGS set-up and sampling", "",
    "Sampling time is update() only; compilation and adaptation are timed apart.", "",
    mdTable(c("G", "K", "T", "iterations timed", "s per iteration", "note"),
            body), "")
}

skippedSection <- function(rows) {
  x <- rows[rows$status != "measured", , drop = FALSE]
  if (!nrow(x)) return(c("## Cells not measured", "", "None.", ""))
  where <- ifelse(is.na(x$G), "all cells",
                  sprintf("G=%d K=%d T=%d", x$G, x$K, x$T))
  lines <- sprintf("- %s %s %s, %s: %s (%s)", x$engine, x$kind, x$name,
                   where, x$status, x$note)
  c("## Cells not measured", "",
    sprintf("%d of %d cells (estimated cells show the per-unit cost at the next smaller G):",
            nrow(x), nrow(rows)), "", lines, "")
}

# Every engine notes a fingerprint of the data it sampled ("data <digest>");
# the same cell must show one fingerprint whatever the engine.
dataCheck <- function(rows) {
  has <- grepl("data [-0-9.e+]+", rows$note)
  if (!any(has)) return("no data fingerprints recorded")
  digest <- sub(".*data ([-0-9.e+]+).*", "\\1", rows$note[has])
  cell <- paste(rows$name[has], rows$G[has], rows$K[has], rows$T[has])
  perCell <- tapply(digest, cell, function(d) length(unique(d)))
  engines <- tapply(rows$engine[has], cell, function(e) length(unique(e)))
  if (all(perCell == 1L))
    sprintf("identical in all %d cells (%d of them sampled by more than one engine)",
            length(perCell), sum(engines > 1L))
  else sprintf("DIFFERENT in %d of %d cells", sum(perCell > 1L), length(perCell))
}

# With the same native code in both versions, their ratios are the
# benchmark's own noise; say how large it was.
noiseLine <- function(run, rows) {
  if (!isTRUE(run$sameCode)) return(character())
  m <- rows[rows$status == "measured" & rows$engine %in% c("now", "baseline"), ]
  key <- paste(m$kind, m$name, m$G, m$K, m$T)
  now <- m[m$engine == "now", ]
  base <- m[m$engine == "baseline", ]
  r <- base$perUnitUs[match(key[m$engine == "now"], key[m$engine == "baseline"])] /
    now$perUnitUs
  r <- r[is.finite(r)]
  if (!length(r)) return(character())
  dev <- abs(r - 1)
  sprintf(paste0("- Now and the baseline have the same native code (src/ ",
                 "identical), so their ratios show the measurement's own ",
                 "noise: over %d paired cells the baseline / now ratio has a ",
                 "median deviation from 1 of %.0f%%; 90%% of the cells are ",
                 "within %.0f%%, all within %.0f%%."),
          length(r), 100 * stats::median(dev),
          100 * stats::quantile(dev, 0.9, names = FALSE), 100 * max(dev))
}

headerSection <- function(run, results, rows) {
  m <- run$machine
  ph <- vapply(names(run$phases), function(p)
    sprintf("%s %.1f", p, run$phases[[p]] / 60), "")
  jv <- results$jags$jagsVersion
  c("# Ostrabin benchmark", "",
    sprintf("- Command: `%s` (%s)", run$command, run$date),
    sprintf("- Wall time: %.1f min (%s min)", run$total / 60,
            paste(ph, collapse = ", ")),
    sprintf("- Machine: %s, %d cores (the benchmark runs one single-threaded process at a time), %.0f GB; %s; %s%s",
            m$cpu, m$cores, m$memGB, m$os, m$r,
            if (length(jv)) paste0("; JAGS ", jv) else ""),
    sprintf("- Measuring processes: %s", if (is.null(run$cpu) || is.na(run$cpu))
      "not pinned (taskset not found)"
      else sprintf("all pinned to CPU %d, the idlest when the run started", run$cpu)),
    sprintf("- Ostrabin now: %s", run$versions$now),
    sprintf("- Ostrabin baseline: %s", if (is.null(run$versions$baseline))
      "not measured (no --baseline)" else run$versions$baseline),
    paste("- Times are medians of wall-clock times of repeated calls, in",
          "microseconds per unit; all engines sample the same simulated data",
          "sets (bench/lib/simulate.R)."),
    sprintf("- Data fingerprints across engines: %s.", dataCheck(rows)),
    noiseLine(run, rows), "")
}

writePlot <- function(rows, file) {
  sw <- rows[rows$kind %in% c("sweep", "driver") & !is.na(rows$perUnitUs), ,
             drop = FALSE]
  if (!nrow(sw)) return(invisible())
  G0 <- min(sw$G)
  sw <- sw[sw$G == G0, , drop = FALSE]
  panels <- unique(sw[, c("name", "T")])
  panels <- panels[order(panels$name, panels$T), , drop = FALSE]
  styles <- list(
    list(engine = "now", kind = "sweep", label = "Ostrabin now (.C sweeps)",
         col = "black", lty = 1, pch = 19),
    list(engine = "now", kind = "driver", label = "Ostrabin now (ostrabin())",
         col = "black", lty = 2, pch = 1),
    list(engine = "baseline", kind = "sweep", label = "Ostrabin baseline",
         col = "#1f78b4", lty = 1, pch = 17),
    list(engine = "plain R", kind = "sweep", label = "plain R",
         col = "#e6880a", lty = 1, pch = 15),
    list(engine = "JAGS", kind = "sweep", label = "JAGS (rjags)",
         col = "#d7301f", lty = 1, pch = 18))
  nr <- ceiling(nrow(panels) / 2)
  grDevices::png(file, width = 1000, height = 380 * nr + 90, res = 110)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(nr, min(2, nrow(panels))), oma = c(3.5, 0, 0, 0),
                mar = c(4.2, 4.5, 2.5, 1))
  yr <- range(sw$perUnitUs)
  shown <- logical(length(styles))
  for (i in seq_len(nrow(panels))) {
    p <- panels[i, ]
    graphics::plot(NA, xlim = range(sw$K), ylim = yr, log = "xy",
                   xlab = "K", ylab = "microseconds per unit per sweep",
                   main = sprintf("%s variant, G = %d, T = %d", p$name, G0, p$T),
                   xaxt = "n")
    graphics::axis(1, at = sort(unique(sw$K)))
    graphics::grid(equilogs = FALSE)
    for (j in seq_along(styles)) {
      s <- styles[[j]]
      x <- sw[sw$engine == s$engine & sw$kind == s$kind & sw$name == p$name &
                sw$T == p$T, , drop = FALSE]
      if (!nrow(x)) next
      x <- x[order(x$K), ]
      graphics::lines(x$K, x$perUnitUs, col = s$col, lty = s$lty)
      graphics::points(x$K, x$perUnitUs, col = s$col, pch = s$pch)
      shown[j] <- TRUE
    }
  }
  # One legend for all panels, in the outer margin below them.
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0),
                new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", ncol = 3L, bty = "n", cex = 0.85,
                   legend = vapply(styles[shown], `[[`, "", "label"),
                   col = vapply(styles[shown], `[[`, "", "col"),
                   lty = vapply(styles[shown], `[[`, 0, "lty"),
                   pch = vapply(styles[shown], `[[`, 0, "pch"))
  invisible()
}

writeReport <- function(results, run, outDir, benchDir, readme = FALSE) {
  dir.create(outDir, recursive = TRUE, showWarnings = FALSE)
  parts <- results[setdiff(names(results), "memory")]
  rows <- bindRows(lapply(parts, `[[`, "rows"))
  ess <- do.call(rbind, lapply(parts, `[[`, "ess"))
  memory <- do.call(rbind, lapply(results$memory, `[[`, "memory"))
  md <- c(headerSection(run, results, rows), sweepSection(rows),
          essSection(ess), routineSection(rows, run$cfg$routines$G),
          memorySection(memory, rows, run$cfg$routines), jagsSection(rows),
          skippedSection(rows))
  writeLines(md, file.path(outDir, "latest.md"))
  utils::write.csv(rows, file.path(outDir, "latest.csv"), row.names = FALSE)
  writePlot(rows, file.path(outDir, "latest.png"))
  if (readme) pasteIntoReadme(md, file.path(benchDir, "README.md"))
  invisible(md)
}

# Replaces what stands between the two marker lines of the README.
pasteIntoReadme <- function(md, file) {
  text <- readLines(file)
  begin <- grep("^<!-- latest results: begin", text)
  end <- grep("^<!-- latest results: end", text)
  if (length(begin) != 1L || length(end) != 1L || end < begin) {
    say("README markers not found; README left unchanged")
    return(invisible())
  }
  body <- sub("^# ", "### ", sub("^## ", "#### ", sub("^### ", "##### ", md)))
  writeLines(c(text[seq_len(begin)], body, text[end:length(text)]), file)
}
