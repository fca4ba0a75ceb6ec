# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
SHELL := /bin/bash
TEST_PRESETS := debug asan tsan

.PHONY: bootstrap test demo bench screenshots clean

bootstrap:
	@scripts/bootstrap

test: bootstrap
	@set -e; for p in $(TEST_PRESETS); do \
	  echo "== $$p =="; \
	  cmake --preset $$p >/dev/null; \
	  cmake --build --preset $$p; \
	  ctest --preset $$p; \
	done

demo: bootstrap
	@scripts/demo

bench: bootstrap
	@cmake --preset release >/dev/null && cmake --build --preset release
	@scripts/bench

screenshots: bootstrap
	@cmake --preset debug >/dev/null && cmake --build --preset debug --target tessaril_screenshots
	@xvfb-run -a -s "-screen 0 1280x1024x24" build/debug/app/tessaril_screenshots build/screenshots

clean:
	rm -rf build
