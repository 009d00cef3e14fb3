# vekplane: the developer's entry points. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test bench fuzz serve clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/test-services run -- ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# Benchmarks print figures; PostgreSQL runs beside them for the database ones.
bench: build
	@BENCH=1 scripts/install-deps
	@scripts/test-services run -- sh -c 'for b in $(BUILD_DIR)/bench/vek_bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true'


# libFuzzer targets, built with clang in their own folder; run one with
#   build-fuzz/src/<package>/NAME_fuzz -max_total_time=600
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DVEK_FUZZ=ON -DVEK_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target $$(cmake --build build-fuzz --target help | sed -n 's/^\([a-z_]*_fuzz\):.*/\1/p' | tr '\n' ' ')

serve: build
	@$(BUILD_DIR)/vekplane serve

clean:
	rm -rf $(BUILD_DIR) build-fuzz
