# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
TEST_PRESETS := debug asan tsan

FUZZ_SECONDS ?= 60

.PHONY: bootstrap test demo bench fuzz screenshots clean

bootstrap:
	@scripts/bootstrap

test: bootstrap
	@set -e; for p in $(TEST_PRESETS); do \
	  echo "== $$p =="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p; \
	  ctest --preset $$p; \
	done
	@echo "== mingw (Wine) =="; set -e; \
	  cmake --preset mingw >/dev/null; \
	  cmake --build --preset mingw; \
	  scripts/wine-run ctest --preset mingw
	@echo "== fuzz (seed corpora + 10 s of new inputs each) =="; scripts/fuzz 10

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

clean:
	rm -rf build
