# `make run` and `make test` are the set-up of the README; both install what is missing first.
# `make bench` runs the benchmarks on the release tree.
JOBS ?= $(shell nproc)
# What `make run` builds of the release tree: the program folder and the sample generator; tests and
# benchmarks wait for `make bench`.
RUN_TARGETS = program_folder mkrec

.PHONY: run test deps build build-tsan build-fuzz build-release bench clean

deps:
	@scripts/phase "install check" scripts/install-deps

build: deps
	@scripts/phase "configure test" cmake --preset test >/dev/null
	@scripts/phase "build test" cmake --build --preset test -j $(JOBS)

build-tsan: deps
	@scripts/phase "configure tsan" cmake --preset tsan >/dev/null
	@scripts/phase "build tsan" cmake --build --preset tsan -j $(JOBS)

build-fuzz: deps
	@scripts/phase "configure fuzz" cmake --preset fuzz >/dev/null
	@scripts/phase "build fuzz" cmake --build --preset fuzz -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: build build-tsan build-fuzz
	@JOBS=$(JOBS) scripts/test-all

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run-sample build-release

bench: build-release
	@scripts/run-bench build-release

clean:
	rm -rf build build-tsan build-fuzz build-release
