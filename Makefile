R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib

.PHONY: deps install demo test check-gc check-asan bench clean

# Installs R and testthat on a fresh Debian machine; does nothing when they
# are already there.
deps:
	@if ! command -v $(RSCRIPT) >/dev/null 2>&1 || ! $(RSCRIPT) -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq r-base-dev r-cran-testthat; \
	fi

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load --library=$(LIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)

demo: install
	KOLV_LIB=$(LIB) $(RSCRIPT) demo/demo.R

test: install
	KOLV_LIB=$(LIB) $(RSCRIPT) tests/run.R

clean:
	rm -rf build src/*.o src/*.so
