#!/usr/bin/env bash
# Installs the R packages the package itself imports, if they are missing:
# through apt-get as root, otherwise from CRAN into the private library.
set -euo pipefail
lib=${OSTRABIN_LIB:-$PWD/.lib}
pkgs=(future progressr)
have() {
  R_LIBS="$lib" Rscript --vanilla -e 'quit(status = !all(vapply(commandArgs(TRUE), requireNamespace, NA, quietly = TRUE)))' "${pkgs[@]}" >/dev/null 2>&1
}
have && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${pkgs[@]/#/r-cran-}" >/dev/null
fi
have && exit 0
mkdir -p "$lib"
R_LIBS="$lib" Rscript --vanilla -e 'install.packages(commandArgs(TRUE)[-1], lib = commandArgs(TRUE)[1], repos = "https://cloud.r-project.org")' "$lib" "${pkgs[@]}"
