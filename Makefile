# Larkspan: `make run` builds and starts the program, `make test` runs the tests.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR := 1
# Room for the program, its tests and both sanitizer builds at once.
export CCACHE_MAXSIZE := 20G

.PHONY: deps configure build run test ci sanitize asan tsan bench clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/larkspan

test: build
	bash scripts/install-codex-cli.sh $(BUILD_DIR)/codex-cli
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	python3 scripts/run-tests-shuffled.py $(BUILD_DIR) --jobs $(SHUFFLED_JOBS) --timeout 900

# Every test program once more as one process with its cases in random order, a few at a time.
SHUFFLED_JOBS ?= 4

# An instrumented compiler of the heaviest files takes up to 5 GB: the sanitizer builds run one
# compiler per 5 GiB of memory (at most JOBS), so that they never run the machine out of memory.
SANITIZE_JOBS ?= $(shell awk -v jobs=$(JOBS) '/^MemTotal:/ { n = int($$2 / 5242880); if (n < 1) n = 1; if (n > jobs) n = jobs; print n }' /proc/meminfo)

# What CI runs: every test, then the network tests under both sanitizers.
ci: test sanitize

# The network tests (proxy server and its core types, forwarder, relay, upstream, outbound
# clients, the runtime's memory release, the proxy stopped while streams run) and the program
# itself (test_app_e2e starts the built `larkspan`, takes Codex over, sends a request through
# its proxy and ends it by signal, also with a restore that fails) under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, each in its own
# build folder with assertions on; only those test programs (and the program) are built.
SANITIZE_TARGETS := test_proxy_server test_proxy_core test_forwarder test_relay test_relay_e2e test_upstream test_http_client \
                    test_outbound_proxy test_runtime test_proxy_stop test_app_e2e
SANITIZE_TESTS := ^(proxy_server|proxy_core|forwarder|relay|relay_e2e|upstream|http_client|outbound_proxy|runtime|proxy_stop|app_e2e)\.
SANITIZE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
                  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"

sanitize: asan tsan

asan: deps
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja $(SANITIZE_FLAGS) -DLK_SANITIZE=address,undefined
	cmake --build $(BUILD_DIR)-asan -j $(SANITIZE_JOBS) --target $(SANITIZE_TARGETS)
	cd $(BUILD_DIR)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(SANITIZE_TESTS)'

tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -G Ninja $(SANITIZE_FLAGS) -DLK_SANITIZE=thread
	cmake --build $(BUILD_DIR)-tsan -j $(SANITIZE_JOBS) --target $(SANITIZE_TARGETS)
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(SANITIZE_TESTS)'

bench: deps
	bash scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLK_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	python3 bench/proxy_load/run.py $(BUILD_DIR) $(BENCH_ARGS)
	@# run.py ran the request-log writer's bench beside the proxy's figures already.
	@for b in $(BUILD_DIR)/bench/*/bench_*; do [ "$${b##*/}" != bench_request_log_writer ] && [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
