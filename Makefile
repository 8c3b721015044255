R ?= R
RSCRIPT ?= Rscript
# Every build copies the package sources to $(BUILD)/pkg and installs from
# there into $(BUILD)/lib, so builds in different BUILD directories never
# share object files.
BUILD ?= $(CURDIR)/build
LIB := $(BUILD)/lib
PKG := $(BUILD)/pkg/Kolv

.PHONY: deps install demo test clean

# Installs R and testthat on a fresh Debian machine; does nothing when they
# are already there.
deps:
	@if ! command -v $(RSCRIPT) >/dev/null 2>&1 || ! $(RSCRIPT) -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq r-base-dev r-cran-testthat; \
	fi

install: deps
	@rm -rf $(PKG) && mkdir -p $(PKG) $(LIB)
	@cp -R DESCRIPTION NAMESPACE src $(PKG)/ && rm -f $(PKG)/src/*.o $(PKG)/src/*.so
	@$(R) CMD INSTALL --no-test-load --library=$(LIB) $(PKG) >$(BUILD)/install.log 2>&1 || (cat $(BUILD)/install.log; exit 1)

demo: install
	@KOLV_LIB=$(LIB) $(RSCRIPT) demo/demo.R

test: install
	@KOLV_LIB=$(LIB) $(RSCRIPT) tests/run.R

clean:
	rm -rf $(BUILD) src/*.o src/*.so
