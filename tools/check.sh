#!/usr/bin/env bash
# R CMD check --as-cran of the built tarball, offline: the incoming and
# clock checks are off and the repositories point at an empty local one.
# The package is installed with its shared object's debug information
# stripped (its symbols kept, for the compiled-code check), as binary
# distributions ship it: R's own compiler flags here carry -g, whose debug
# information (4.6 of the library's 5.3 MB) would otherwise take the
# installed size past the check's 5 MB.
# Writes "passed 1 failed 0" to build/results/check.txt when the status is
# OK, else "passed 0 failed 1" after printing the NOTEs, WARNINGs and ERRORs.
set -uo pipefail
cd "$(dirname "$0")/.."
tarball=${1:?usage: check.sh TARBALL}
tarball=$(cd "$(dirname "$tarball")" && pwd)/$(basename "$tarball")
root=$PWD
results=$root/build/results
work=$root/build/check
mkdir -p "$results"
out=$results/check.txt

record() {
  echo "passed $1 failed $2" >"$out"
  echo "check: passed $1 failed $2"
  [ "$2" -eq 0 ]
}

# An empty local repository stands in for CRAN and for the Bioconductor
# repositories: through options(repos) for the check itself, and through a
# repositories file for its --vanilla subprocesses (the dependency checks).
rm -rf "$work"
mkdir -p "$work/repo/src/contrib"
: >"$work/repo/src/contrib/PACKAGES"
repo=file://$work/repo
cat >"$work/Rprofile" <<PROFILE
options(repos = c(CRAN = "$repo", BioCsoft = "$repo", BioCann = "$repo",
                  BioCexp = "$repo"))
PROFILE
grep -v '^#' "$(R RHOME)/etc/repositories" |
  awk -F'\t' -v OFS='\t' -v repo="$repo" \
    '$1 ~ /^(CRAN|BioCsoft|BioCann|BioCexp)$/ { $3 = repo } { print }' \
    >"$work/repositories"

(
  cd "$work" &&
  env _R_CHECK_CRAN_INCOMING_=false \
      R_STRIP_SHARED_LIB="strip --strip-debug" \
      _R_CHECK_CRAN_INCOMING_REMOTE_=false \
      _R_CHECK_SYSTEM_CLOCK_=false \
      R_PROFILE_USER="$work/Rprofile" \
      R_REPOSITORIES="$work/repositories" \
      R_LIBS="${OSTRABIN_LIB:-$root/.lib}" \
      R CMD check --as-cran --no-manual --install-args=--strip "$tarball"
) >"$work/check.out" 2>&1
log=$(ls "$work"/*.Rcheck/00check.log 2>/dev/null | head -1)
status=$(grep -h '^Status:' "$work/check.out" "${log:-/dev/null}" 2>/dev/null | tail -1)
echo "check: ${status:-no Status line}"
if [ "$status" = "Status: OK" ]; then
  record 1 0
  exit
fi
# Each finding with the lines that explain it, up to the next check.
if [ -n "$log" ]; then
  awk '/^\* / { show = ($0 ~ /\.\.\. *(NOTE|WARNING|ERROR)/ || $0 ~ /(NOTE|WARNING|ERROR)$/) }
       show' "$log"
  for f in "$work"/*.Rcheck/tests/*.Rout.fail; do
    [ -f "$f" ] && { echo "--- tail of $f"; tail -n 40 "$f"; }
  done
else
  tail -n 40 "$work/check.out"
fi
record 0 1
