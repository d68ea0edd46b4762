# The two entry points: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release

.PHONY: deps run test build-release build-test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) --target corvane-server -j $(JOBS)

run: build-release
	./$(RELEASE_DIR)/server/corvane-server $(ARGS)

build-test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	    -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON -DCORVANE_TESTS=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	@bash scripts/check-layers.sh
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

# Builds every fuzz target with clang and libFuzzer (build/fuzz) and runs each for FUZZ_SECONDS
# from its seed corpus in fuzz/corpus/<target>; new inputs collect in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
	    -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
	@cmake --build build/fuzz --target fuzz_all -j $(JOBS)
	@bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
