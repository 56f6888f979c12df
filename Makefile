# Thin wrapper: `make demo` starts the local demo, `make test` runs every test.
BUILD ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
RELEASE_BUILD ?= build-release
DIST ?= $(RELEASE_BUILD)/dist

.PHONY: deps build demo test test-fast test-sanitize test-tsan test-fuzz bench package clean

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: deps
	./scripts/demo.sh build-demo

# Every test: the normal build (warnings as errors), then the unit and end-to-end tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of every fuzz target.
test: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETA_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j 2
	$(MAKE) test-sanitize
	$(MAKE) test-fuzz

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j 2

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMETA_WERROR=ON -DLUMETA_SANITIZE=ON \
	  -DLUMETA_BROWSER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j 2

# The unit and end-to-end tests under ThreadSanitizer. Reports go to $(TSAN_BUILD)/tsan/ (the
# executables the e2e tests start write there too); any report fails the run.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETA_WERROR=ON -DLUMETA_TSAN=ON \
	  -DLUMETA_BROWSER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_BUILD)/tsan && mkdir -p $(TSAN_BUILD)/tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="log_path=$(CURDIR)/$(TSAN_BUILD)/tsan/report second_deadlock_stack=1 \
	  suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j 2 -L 'unit|e2e'
	@if ls $(TSAN_BUILD)/tsan/report* >/dev/null 2>&1; then cat $(TSAN_BUILD)/tsan/report*; \
	  echo "ThreadSanitizer reports above"; exit 1; fi

# Every fuzz target for about 30 seconds from its seed corpus (fuzz/run.sh TARGET SECONDS for
# longer runs). clang with libFuzzer; a build directory of its own.
test-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DLUMETA_FUZZ=ON -DLUMETA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j 2 -L fuzz

bench: build
	LUMETA_BENCH=1 ./scripts/install-deps.sh
	./bench/http_bench.sh $(BUILD)/lumeta-openclash

# The release build, the OpenWrt package (.ipk) and the upgrade package with its SHA-256 in $(DIST).
package: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" JOBS="$(JOBS)" ./packaging/make-package.sh $(RELEASE_BUILD) $(DIST)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
