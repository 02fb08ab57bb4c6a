# Thin wrapper over CMake: `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

# The demo web app is served when no web root is given.
export VQ_WEB_ROOT ?= $(CURDIR)/examples/www

.PHONY: all bootstrap configure build run test unit e2e bench fuzz demo clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: bootstrap configure
	cmake --build $(BUILD) -j $(JOBS)

run: bootstrap configure
	cmake --build $(BUILD) --target webserver -j $(JOBS)
	./$(BUILD)/webserver

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

e2e: build
	cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error
	cd tests/e2e && WEBSERVER_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1

test: unit e2e

bench: build
	cmake -S . -B $(BUILD) -DWEBSERVER_BENCH=ON >/dev/null && cmake --build $(BUILD) -j $(JOBS)
	bench/run $(BUILD)

fuzz: bootstrap
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DWEBSERVER_FUZZ=ON
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	backend/fuzz/run $(BUILD)-fuzz

demo: bootstrap configure
	cmake --build $(BUILD) --target webserver webserver-demo -j $(JOBS)
	scripts/demo

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz
