#!/usr/bin/env bash
# Installs what the test stages need, and only what is missing.
#
# As root, Debian packages come from apt-get.  Otherwise apt is skipped and
# the R packages that are still missing are installed from CRAN into the
# private library, where every stage looks first.
set -euo pipefail
cd "$(dirname "$0")/.."

lib=${OSTRABIN_LIB:-$PWD/.lib}
debs=(r-base-dev make g++ libgtest-dev clang binutils valgrind libclang-rt-14-dev
      r-cran-testthat r-cran-jsonlite r-cran-coda r-cran-mvtnorm r-cran-posterior
      r-cran-bayesplot r-cran-future r-cran-progressr r-cran-future.batchtools
      r-cran-batchtools r-cran-knitr r-cran-rmarkdown pandoc qpdf r-bioc-limma)
rpkgs=(testthat jsonlite coda mvtnorm posterior bayesplot future progressr
       future.batchtools batchtools knitr rmarkdown)

missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup: not root, not installing Debian packages: ${missing[*]}"
  fi
fi

mkdir -p "$lib"
R_LIBS="$lib" Rscript --vanilla -e '
  pkgs <- commandArgs(TRUE)[-1]
  need <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
  if (length(need)) {
    message("setup: installing from CRAN: ", paste(need, collapse = " "))
    install.packages(need, lib = commandArgs(TRUE)[1],
                     repos = "https://cloud.r-project.org")
  }' "$lib" "${rpkgs[@]}"
