# Thin wrapper over CMake: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
# Each target installs only the Debian packages it needs (the sets of scripts/bootstrap).
# CMAKE_FLAGS reaches every build folder's first configure (.ci/run passes -DWEBSERVER_WERROR=ON).
BUILD ?= build
# Parallel compile and test jobs: one per core.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

# The demo web app is served when no web root is given.
export VQ_WEB_ROOT ?= $(CURDIR)/examples/www

.PHONY: all bootstrap configure build run test unit e2e bench fuzz demo install package clean asan tsan format

all: build

# Every set at once; the targets below install only theirs (bootstrap-run, bootstrap-test, ...).
bootstrap:
	@scripts/bootstrap all

bootstrap-%:
	@scripts/bootstrap $*

# A build folder first made by run, demo, install or package leaves the unit tests out, so that
# GoogleTest need not be there; `make build` (and with it test and bench) turns them on.
WEBSERVER_TESTS = OFF
build unit e2e test bench: WEBSERVER_TESTS = ON

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DWEBSERVER_TESTS=$(WEBSERVER_TESTS) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: bootstrap-build configure
	@grep -qx 'WEBSERVER_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DWEBSERVER_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap-run configure
	@echo "make run: building the server (the first build takes about a minute with many cores, several with two; later ones are quick)"
	cmake --build $(BUILD) --target webserver -j $(JOBS)
	@echo "make run: starting ./$(BUILD)/webserver (Ctrl+C or the page's Stop server ends it)"
	./$(BUILD)/webserver

unit: bootstrap-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: bootstrap-test build
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	cd tests/e2e && WEBSERVER_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1

test: unit e2e

bench: bootstrap-bench build
	cmake -S . -B $(BUILD) -DWEBSERVER_BENCH=ON >/dev/null && cmake --build $(BUILD) -j $(JOBS)
	bench/run $(BUILD)

fuzz: bootstrap-fuzz
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DWEBSERVER_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	backend/fuzz/run $(BUILD)-fuzz $(FUZZ_SECONDS)

# Sanitizer builds, each in its own folder (objects shared through ccache). The end-to-end tests
# learn from WEBSERVER_SANITIZED that the server runs under a sanitizer runtime; the servers they
# start write any report under <build>/sanitizer-reports, and a report there fails the run.
SAN_E2E = cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error && \
  WEBSERVER_SANITIZED=$(1) WEBSERVER_BUILD=$(abspath $(BUILD))-$(1) \
  ASAN_OPTIONS=log_path=$(abspath $(BUILD))-$(1)/sanitizer-reports/asan \
  UBSAN_OPTIONS=print_stacktrace=1:log_path=$(abspath $(BUILD))-$(1)/sanitizer-reports/ubsan \
  TSAN_OPTIONS=log_path=$(abspath $(BUILD))-$(1)/sanitizer-reports/tsan \
  node --test --test-concurrency=1 $(2)
SAN_REPORTS = @if ls $(BUILD)-$(1)/sanitizer-reports/* >/dev/null 2>&1; then \
  cat $(BUILD)-$(1)/sanitizer-reports/*; echo "$(1): sanitizer reports above"; exit 1; fi

asan: bootstrap-sanitize
	cmake -S . -B $(BUILD)-asan -G Ninja -DWEBSERVER_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)
	rm -rf $(BUILD)-asan/sanitizer-reports && mkdir -p $(BUILD)-asan/sanitizer-reports
	$(call SAN_E2E,asan,)
	$(call SAN_REPORTS,asan)

# The thread checker runs the unit tests and the concurrent end-to-end run only.
tsan: bootstrap-sanitize
	cmake -S . -B $(BUILD)-tsan -G Ninja -DWEBSERVER_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS)
	rm -rf $(BUILD)-tsan/sanitizer-reports && mkdir -p $(BUILD)-tsan/sanitizer-reports
	$(call SAN_E2E,tsan,concurrent.test.mjs relay.test.mjs)
	$(call SAN_REPORTS,tsan)

demo: bootstrap-demo configure
	cmake --build $(BUILD) --target webserver webserver-demo -j $(JOBS)
	examples/precompress examples/www
	scripts/demo

# The server, its manual page, the systemd user unit and the desktop entry under PREFIX (DESTDIR in front).
install: bootstrap-run configure
	cmake --build $(BUILD) --target webserver -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of what `make install` installs, under /usr: $(BUILD)/webserver_<Version>_<arch>.deb
package: bootstrap-package configure
	cmake --build $(BUILD) --target package -j $(JOBS)

# Formats the C++ sources by .clang-format, in place.
format: bootstrap-format
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format -i --style=file

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan
