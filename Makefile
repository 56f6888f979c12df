# Thin wrapper: `make demo` starts the local demo, `make test` runs every test.
BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
RELEASE_BUILD ?= build-release
DIST ?= $(RELEASE_BUILD)/dist

.PHONY: deps build demo test test-fast test-sanitize bench package clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: deps
	./scripts/demo.sh build-demo

# Every test: the normal build (warnings as errors), then the unit and end-to-end tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETA_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j 2
	$(MAKE) test-sanitize

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j 2

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMETA_WERROR=ON -DLUMETA_SANITIZE=ON \
	  -DLUMETA_BROWSER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 2

bench: build
	LUMETA_BENCH=1 ./scripts/install-deps.sh
	./bench/http_bench.sh $(BUILD)/lumeta-openclash

# The release build, the OpenWrt package (.ipk) and the upgrade package with its SHA-256 in $(DIST).
package: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS="$(JOBS)" ./packaging/make-package.sh $(RELEASE_BUILD) $(DIST)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RELEASE_BUILD)
