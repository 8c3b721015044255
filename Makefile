R ?= R
RSCRIPT ?= Rscript
# Every build copies the package sources to $(BUILD)/pkg and installs from
# there into $(BUILD)/lib, so builds in different BUILD directories never
# share object files.
BUILD ?= $(CURDIR)/build
LIB := $(BUILD)/lib
PKG := $(BUILD)/pkg/Kolv

.PHONY: deps install tarball install-tarball demo test check check-gc check-asan bench bench-native clean

# Installs through apt-get the Debian packages the project needs (the list is
# in .ci/deps); does nothing when they are all there.
deps:
	@sh .ci/deps

# What the build copies, when present (src/Makevars is written by configure).
PKG_FILES := DESCRIPTION NAMESPACE configure cleanup R man data demo src tests

install: deps
	@rm -rf $(PKG) && mkdir -p $(PKG) $(LIB)
	@for f in $(PKG_FILES); do [ ! -e $$f ] || cp -R $$f $(PKG)/ || exit 1; done
	@rm -f $(PKG)/src/Makevars $(PKG)/src/*.o $(PKG)/src/*.so
	@$(R) CMD INSTALL --no-test-load --library=$(LIB) $(PKG) >$(BUILD)/install.log 2>&1 || (cat $(BUILD)/install.log; exit 1)

# The package as a user installs it: R CMD build (which also builds the
# vignette) into $(BUILD)/dist, then R CMD INSTALL of that tarball into R's
# library, or into LIBRARY when it is given (make install-tarball
# LIBRARY=~/R/library). Installed this way, vignette("kolv") and
# browseVignettes("Kolv") work; `make install` above is the quick build for
# the tests and the demo, without the vignette.
DIST := $(BUILD)/dist
tarball: deps
	@rm -rf $(DIST) && mkdir -p $(DIST)
	@cd $(DIST) && $(R) CMD build $(CURDIR) >build.log 2>&1 || (cat build.log; exit 1)
	@ls $(DIST)/Kolv_*.tar.gz

install-tarball: tarball
	@$(if $(LIBRARY),mkdir -p $(LIBRARY))
	@$(R) CMD INSTALL $(if $(LIBRARY),--library=$(LIBRARY)) $(DIST)/Kolv_*.tar.gz >$(DIST)/install.log 2>&1 || (cat $(DIST)/install.log; exit 1)
	@echo "installed $$(ls $(DIST)/Kolv_*.tar.gz) with its vignette$(if $(LIBRARY), into $(LIBRARY))"

demo: install
	@R_LIBS=$(LIB) $(RSCRIPT) -e 'demo("kolv", package = "Kolv", ask = FALSE, echo = TRUE)'

# TEST_THREADS=n runs every call of the engine on n threads (at most 2),
# small ones too; by default the tests take 2 threads where the work pays
# for them (tests/testthat/helper-threads.R).
TEST_THREADS ?=
test: install
	@KOLV_LIB=$(LIB) KOLV_TEST_THREADS=$(TEST_THREADS) $(RSCRIPT) tools/run-tests.R

# R CMD build, then R CMD check --as-cran on the tarball, in $(BUILD)/check.
# Fails on any ERROR or WARNING; the NOTEs that remain are listed in the
# README. The incoming-feasibility checks that need the network are off.
CHECK := $(BUILD)/check
check: deps
	@rm -rf $(CHECK) && mkdir -p $(CHECK)
	@cd $(CHECK) && $(R) CMD build $(CURDIR) >build.log 2>&1 || (cat build.log; exit 1)
	@cd $(CHECK) && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  $(R) CMD check --as-cran --no-manual Kolv_*.tar.gz >check.log 2>&1; \
	  status=$$?; sed -n '/^Status:/,$$p' Kolv.Rcheck/00check.log; \
	  grep -B1 -A12 -E '\.\.\. (ERROR|WARNING|NOTE)$$' Kolv.Rcheck/00check.log; \
	  if [ $$status -ne 0 ] || grep -Eq '^Status:.*(ERROR|WARNING)' Kolv.Rcheck/00check.log; then \
	    echo 'check: R CMD check found an ERROR or a WARNING'; exit 1; fi

# The tests with the garbage collector run at every allocation while an
# entry point is running (tests/testthat/helper-gctorture.R), to find R
# values the library forgot to protect. Slow: about 7 minutes for the
# default files, those of hpr, ghpr and objFun_optimalf. GC_TESTS is a
# testthat filter; GC_TESTS= runs every file. Not part of CI.
GC_TESTS ?= ^(hpr|ghpr|objfun)$$
check-gc: install
	@KOLV_LIB=$(LIB) KOLV_GCTORTURE=1 KOLV_TEST_FILTER='$(GC_TESTS)' $(RSCRIPT) tools/run-tests.R

# The whole suite against a build instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer, installed in $(BUILD)/asan. R itself is not
# instrumented, so the sanitizer runtime is preloaded; R keeps memory until
# exit by design, so leak detection is off. Every call of the engine runs
# on 2 threads, so the threaded paths run too. Any report aborts the run. R
# carves small vectors out of its own pages, so a read just past a vector is
# caught when the vector has its own allocation (more than 128 bytes).
ASAN := $(BUILD)/asan
SANITIZE := -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all
check-asan:
	@mkdir -p $(ASAN)
	@printf 'CXX17FLAGS += -O1 -g %s\nCXXFLAGS += -O1 -g %s\nLDFLAGS += %s\n' \
	  '$(SANITIZE)' '$(SANITIZE)' '$(SANITIZE)' >$(ASAN)/Makevars.user
	@R_MAKEVARS_USER=$(ASAN)/Makevars.user $(MAKE) --no-print-directory install BUILD=$(ASAN)
	@grep -q -- '-fsanitize=address' $(ASAN)/install.log || (echo 'check-asan: the build did not use the sanitizer flags'; exit 1)
	@LD_PRELOAD="$$(gcc -print-file-name=libasan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  KOLV_LIB=$(ASAN)/lib KOLV_TEST_THREADS=2 $(RSCRIPT) tools/run-tests.R

# The benchmark: the installed library against the plain baseline in
# bench/baseline.cpp, compiled here with the library's flags into
# $(BUILD)/bench. Exits non-zero only when a result differs.
BENCH := $(BUILD)/bench
BENCH_LABEL ?= -O2
bench: install
	@rm -rf $(BENCH) && mkdir -p $(BENCH)
	@cp bench/baseline.cpp $(BENCH)/
	@printf 'CXX_STD = CXX17\nPKG_CXXFLAGS = -ffp-contract=off\n' >$(BENCH)/Makevars
	@cd $(BENCH) && $(R) CMD SHLIB -o baseline.so baseline.cpp >shlib.log 2>&1 || (cat shlib.log; exit 1)
	@$(RSCRIPT) bench/bench.R $(LIB) $(BENCH)/baseline.so "$(BENCH_LABEL)"
	@$(RSCRIPT) bench/sampler.R $(LIB)
	@$(RSCRIPT) bench/risk.R $(LIB)
	@$(RSCRIPT) bench/parallel.R $(LIB)
	@$(RSCRIPT) bench/threads.R $(LIB)
	@$(RSCRIPT) bench/one_row.R $(LIB)
	@$(RSCRIPT) bench/joint_table.R $(LIB)
	@$(RSCRIPT) bench/optimal_f.R $(LIB)
	@$(RSCRIPT) bench/resample.R $(LIB)

# The same with the library and the baseline both built with -march=native,
# in their own build directory.
bench-native:
	@mkdir -p $(BUILD)/native
	@printf 'CXX17FLAGS += -march=native\n' >$(BUILD)/native/Makevars.user
	@R_MAKEVARS_USER=$(BUILD)/native/Makevars.user $(MAKE) --no-print-directory bench \
	  BUILD=$(BUILD)/native BENCH_LABEL="-O2 -march=native"

clean:
	rm -rf $(BUILD) src/Makevars src/*.o src/*.so
