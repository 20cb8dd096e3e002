# The two entry points: `make run` builds and starts the program, `make test` builds and runs
# every test. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test test-quick build deps configure bench clean

deps:
	bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display: starting Varnel under xvfb-run -a dbus-run-session (a virtual X server)"; \
	  xvfb-run -a dbus-run-session -- $(BUILD)/varnel; \
	else \
	  $(BUILD)/varnel; \
	fi

test: deps
	JOBS=$(JOBS) bash scripts/test-all.sh

# Only the normal build's tests (unit, end-to-end, status page), without the sanitizer and
# fuzzing passes of `make test`.
test-quick: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)
	bash bench/run.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench build-asan build-tsan build-fuzz
