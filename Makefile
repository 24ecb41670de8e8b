# The two entry points: `make run` (build, then serve the offline demo) and `make test`
# (install dependencies, build, run every test). Both work on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build build-demo run test bench clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# What the demo runs, and nothing else: the executable (the playground's assets
# are compiled into it), the helpers that live beside it and the two demo
# plugins, staged and signed. No test suite, no benchmark.
DEMO_TARGETS := quillmere quillmere-fetch quillmere-biometric quillmere-demo-psa-staged quillmere-demo-rmm-staged
build-demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(DEMO_TARGETS)

# The offline demo: seeds a configuration directory (build/demo/config, or
# DEMO_CONFIG_DIR) and serves it over local HTTP on PORT until Ctrl-C.
PORT ?= 9090
DEMO_CONFIG_DIR ?=
run: build-demo
	PORT="$(PORT)" DEMO_CONFIG_DIR="$(DEMO_CONFIG_DIR)" bash scripts/demo-run $(BUILD_DIR)

test: build
	bash scripts/run-tests $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash bench/cli.sh $(BUILD_DIR)/quillmere
	bash bench/approval_cli.sh $(BUILD_DIR)/quillmere
	./$(BUILD_DIR)/bench/approval_bench
	$(BUILD_DIR)/bench/bench_stats_recorder
	bash bench/stats_report.sh $(BUILD_DIR)/quillmere
	$(BUILD_DIR)/bench/bench_loader
	$(BUILD_DIR)/bench/bench_dispatch
	$(BUILD_DIR)/bench/bench_approval_gate
	$(BUILD_DIR)/bench/bench_mobile_store
	$(BUILD_DIR)/bench/calc_bench
	$(BUILD_DIR)/bench/bench_change_watch
	$(BUILD_DIR)/bench/bench_local_oauth
	$(BUILD_DIR)/bench/passkey_bench
	bash bench/mcp_stdio.sh $(BUILD_DIR)
	bash bench/mcp_http.sh $(BUILD_DIR)
	bash bench/gateway_relay.sh $(BUILD_DIR)
	bash bench/user_plane.sh $(BUILD_DIR)
	bash bench/gateway_commands.sh $(BUILD_DIR)
	bash bench/demo.sh $(BUILD_DIR)
	bash bench/store.sh $(BUILD_DIR)/quillmere $(BUILD_DIR)/bench/store_select
	bash bench/identity.sh $(BUILD_DIR)/quillmere
	bash bench/doctor.sh $(BUILD_DIR)
	bash bench/large_files.sh $(BUILD_DIR)
	bash bench/toml_shapes.sh $(BUILD_DIR)
	bash bench/msp_growth.sh $(BUILD_DIR)
	$(BUILD_DIR)/bench/bench_telemetry_recorder
	node bench/approval_app.mjs $(BUILD_DIR)
	$(BUILD_DIR)/bench/bench_manage_auth
	bash bench/manage_health.sh $(BUILD_DIR)
	node bench/manage_exec.mjs $(BUILD_DIR)
	$(BUILD_DIR)/bench/bench_tunnel_oidc
	$(BUILD_DIR)/bench/bench_tunnel_admission
	bash bench/tunnel_serve.sh $(BUILD_DIR)
	bash bench/keyring_churn.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
