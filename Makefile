# Thin wrapper over CMake: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
# Each target installs only the Debian packages it needs (the sets of scripts/bootstrap).
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

# The demo web app is served when no web root is given.
export VQ_WEB_ROOT ?= $(CURDIR)/examples/www

.PHONY: all bootstrap configure build run test unit e2e bench fuzz demo install package clean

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
	cmake --build $(BUILD) --target webserver -j $(JOBS)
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
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DWEBSERVER_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	backend/fuzz/run $(BUILD)-fuzz

demo: bootstrap-demo configure
	cmake --build $(BUILD) --target webserver webserver-demo -j $(JOBS)
	scripts/demo

# The server, its manual page, the systemd user unit and the desktop entry under PREFIX (DESTDIR in front).
install: bootstrap-run configure
	cmake --build $(BUILD) --target webserver -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of what `make install` installs, under /usr: $(BUILD)/webserver_<Version>_<arch>.deb
package: bootstrap-package configure
	cmake --build $(BUILD) --target package -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
