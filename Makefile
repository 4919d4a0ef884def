# Build and test entry points.
#
#   make test      installs what is missing, builds and installs the package,
#                  runs every stage and ends with "N passed, M failed"
#   make gtest     C++ unit tests of the native library (tests/cpp)
#   make testthat  tests/testthat against the installed package
#   make fma       no fused multiply-add at -O3 -march=haswell (g++, clang++)
#   make check     R CMD check --as-cran, offline
#   make asan      tests/testthat and tests/cpp under ASan + UBSan, with an
#                  exact-size R_alloc (tools/sanitize)
#   make valgrind  memcheck over the R tests of the compiled routines
#   make fuzz      libFuzzer harnesses of the native library (tests/fuzz)
#   make install   R CMD build into build/, R CMD INSTALL into .lib
#   make clean     removes build/ and .lib
#   make slurm-test  as root: a sharded fit through ?ostrabin-parallel's
#                  Slurm recipe on a single-node Slurm it starts and stops
#                  (tools/slurm/run.sh); not part of make test
#   make demo      the main job: installs, simulates 5000 units, fits them,
#                  reports against the truth, writes build/demo/*.png
#
# Each stage writes "passed N failed M" to build/results/<stage>.txt.

R ?= R
PKG := Ostrabin
VERSION := $(shell sed -n 's/^Version:[[:space:]]*//p' DESCRIPTION)
BUILD := $(CURDIR)/build
TARBALL := $(BUILD)/$(PKG)_$(VERSION).tar.gz
LIB ?= $(CURDIR)/.lib
RESULTS := $(BUILD)/results
STAGES := gtest testthat fma check asan valgrind fuzz
# Extra options of R CMD build; the demo leaves the vignette out, whose
# build would install the package once more.
BUILDFLAGS ?=

# Every R started from here looks in the private library first: the package
# and, when apt could not be used, the R packages the tests need.
export OSTRABIN_LIB := $(LIB)
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: test setup build install gtest testthat fma check asan valgrind fuzz clean demo slurm-test

test:
	@tools/setup.sh || echo "setup: incomplete; stages that lack something will fail"
	@rm -rf $(RESULTS)
	@mkdir -p $(RESULTS)
	-@$(MAKE) --no-print-directory -k $(STAGES)
	@tools/summary $(RESULTS) $(STAGES)

setup:
	@tools/setup.sh

build:
	@mkdir -p $(BUILD)
	@rm -f $(TARBALL)
	cd $(BUILD) && $(R) CMD build --no-manual $(BUILDFLAGS) $(CURDIR)

install: build
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-multiarch -l $(LIB) $(TARBALL)
	$(R) CMD INSTALL --no-multiarch --preclean --clean -l $(LIB) tests/consumer

demo:
	@command -v Rscript >/dev/null && command -v g++ >/dev/null || \
	  { apt-get update -qq && apt-get install -y -qq --no-install-recommends r-base-dev g++ make >/dev/null; }
	@tools/runtime-deps.sh
	@mkdir -p $(BUILD)
	@echo "demo: building and installing $(PKG) into $(LIB)"
	@$(MAKE) --no-print-directory install BUILDFLAGS=--no-build-vignettes \
	  >$(BUILD)/demo-install.log 2>&1 || \
	  { cat $(BUILD)/demo-install.log; exit 1; }
	@Rscript --vanilla inst/scripts/main.R $(LIB) $(BUILD)/demo

gtest:
	@tools/run-gtest.sh

slurm-test: install
	@tools/slurm/run.sh $(LIB)

testthat: install
	@mkdir -p $(RESULTS)
	Rscript --vanilla tools/run-testthat.R $(RESULTS)/testthat.txt $(LIB)

fma:
	@tools/fma-check.sh

check: build
	@tools/check.sh $(TARBALL)

asan:
	@tools/sanitize/asan.sh

valgrind:
	@tools/sanitize/valgrind.sh

fuzz:
	@tests/fuzz/run.sh

clean:
	rm -rf $(BUILD) $(CURDIR)/.lib
