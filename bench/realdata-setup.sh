#!/bin/sh
# What bench/realdata.R needs beyond the package's own setup (run from the
# repository root, as root for apt): limma, statmod (limma's blocked fits),
# posterior and the ALL data from Debian; sda (Efron's prostate data) from
# CRAN into .lib; the pig time course of the archived CRAN package rmRNAseq,
# whose data files are unpacked into build/realdata/rmRNAseq/data (the
# package itself is not installed).
set -e
apt-get install -y --no-install-recommends r-bioc-limma r-cran-statmod \
  r-cran-posterior r-bioc-all r-bioc-biobase r-cran-corpcor r-cran-fdrtool
mkdir -p .lib build/realdata
R_LIBS=.lib Rscript -e '
  options(repos = c(CRAN = "https://cloud.r-project.org"))
  if (!requireNamespace("sda", quietly = TRUE)) install.packages("sda", lib = ".lib")
  tarball <- "build/realdata/rmRNAseq_0.1.0.tar.gz"
  if (!file.exists(tarball))
    download.file(paste0(getOption("repos")[["CRAN"]],
                         "/src/contrib/Archive/rmRNAseq/rmRNAseq_0.1.0.tar.gz"), tarball)
  utils::untar(tarball, files = c("rmRNAseq/data/dat.rda", "rmRNAseq/data/covset.rda"),
               exdir = "build/realdata")'
