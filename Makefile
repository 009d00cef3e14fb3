# vekplane: the developer's entry points. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-asan bench fuzz serve clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/test-services run -- ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UBSan (any UB finding stops the
# test), in its own folder so it never mixes with the normal build.
ASAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DVEK_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" -DCMAKE_C_FLAGS="$(ASAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(ASAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(ASAN_FLAGS)" >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  scripts/test-services run -- ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 900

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

# The panel on this machine, quickly: builds only the executable (with the
# panel's bundle it embeds; no test or benchmark), then serves on
# 127.0.0.1:8000 with the checkout as base folder (the SQLite database in
# database/, storage/ beside the sources). SERVER_LISTEN (in the
# environment or the base folder's .env) and APP_BASE_PATH say otherwise;
# ":8000" listens on every interface.
serve: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vekplane
	@base="$${APP_BASE_PATH:-$(CURDIR)}"; listen="$${SERVER_LISTEN:-}"; \
	  if [ -z "$$listen" ] && [ -f "$$base/.env" ]; then \
	    listen=$$(sed -n 's/^[[:space:]]*\(export[[:space:]]\{1,\}\)\{0,1\}SERVER_LISTEN[[:space:]]*=[[:space:]]*//p' "$$base/.env" | \
	      head -n 1 | sed 's/[[:space:]]*$$//; s/^"\(.*\)"$$/\1/; s/^'"'"'\(.*\)'"'"'$$/\1/'); \
	  fi; \
	  listen="$${listen:-127.0.0.1:8000}"; host="$${listen%:*}"; port="$${listen##*:}"; \
	  case "$$host" in ""|0.0.0.0|"[::]") host=127.0.0.1 ;; esac; \
	  echo "vekplane: open http://$$host:$$port/ in a browser (the first visit sets up the first administrator)"; \
	  SERVER_LISTEN="$$listen" APP_BASE_PATH="$$base" exec $(BUILD_DIR)/vekplane serve

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-asan
