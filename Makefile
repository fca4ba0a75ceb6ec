# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
# The Windows Qt SDK the app's Windows build uses; without it that build is skipped.
WINDOWS_QT ?= $(or $(TESSARIL_WINDOWS_QT),$(abspath ../shared/qt-mingw))
export TESSARIL_WINDOWS_QT := $(WINDOWS_QT)
HAVE_WINDOWS_QT := $(wildcard $(WINDOWS_QT)/sdk/lib/cmake/Qt6/qt.toolchain.cmake)

FUZZ_SECONDS ?= 60

.PHONY: bootstrap test demo bench fuzz screenshots screenshots-wine package mingw-app clean

bootstrap:
	@scripts/bootstrap

# Every preset built and tested; see scripts/test for the order and what runs beside what.
test: bootstrap
	@FUZZ_SECONDS=10 scripts/test

# The app built for Windows against the Windows Qt, its tests under Wine. Its build preset builds
# only the app's programs and what their tests run: the service's Windows tests are the mingw step's.
mingw-app:
ifeq ($(HAVE_WINDOWS_QT),)
	@echo "== mingw-app: skipped, no Windows Qt SDK in $(WINDOWS_QT) (set TESSARIL_WINDOWS_QT) =="
else
	@echo "== mingw-app (Windows Qt, Wine) =="; set -e; \
	  cmake --preset mingw-app >/dev/null; \
	  cmake --build --preset mingw-app; \
	  scripts/wine-run ctest --preset mingw-app
endif

# The Windows setup program, installed and uninstalled under Wine.
package: bootstrap
ifeq ($(HAVE_WINDOWS_QT),)
	@echo "package: needs the Windows Qt SDK in $(WINDOWS_QT) (set TESSARIL_WINDOWS_QT)"; exit 1
else
	@set -e; cmake --preset mingw-app >/dev/null; cmake --build --preset mingw-app; \
	  setup=$$(scripts/package | tail -1); scripts/wine-run scripts/package-test "$$setup"
endif

demo: bootstrap
	@scripts/demo

bench: bootstrap
	@cmake --preset release >/dev/null && cmake --build --preset release
	@scripts/bench

# Every harness under fuzz/ for FUZZ_SECONDS each, e.g. `make fuzz FUZZ_SECONDS=600`.
fuzz: bootstrap
	@scripts/fuzz $(FUZZ_SECONDS)

screenshots: bootstrap
	@cmake --preset debug >/dev/null && cmake --build --preset debug --target tessaril_screenshots
	@xvfb-run -a -s "-screen 0 1280x1024x24" build/debug/app/tessaril_screenshots build/screenshots

# The main states of the Windows build under Wine (windows platform plugin on Xvfb), beside the
# Linux pictures: build/screenshots-wine.
screenshots-wine: bootstrap
ifeq ($(HAVE_WINDOWS_QT),)
	@echo "screenshots-wine: needs the Windows Qt SDK in $(WINDOWS_QT) (set TESSARIL_WINDOWS_QT)"; exit 1
else
	@cmake --preset mingw-app >/dev/null && cmake --build --preset mingw-app --target tessaril_screenshots
	@scripts/screenshots-wine build/mingw-app build/screenshots-wine
endif

clean:
	rm -rf build
