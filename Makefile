# Entry points. `make test` is what CI runs (through .ci/run).
JOBS ?= $(shell nproc)
# Many tests wait on other processes and time-outs: twice the cores keeps the CPUs busy.
# The suite is proven at this load by scripts/stress-test.sh.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
FUZZ_SECONDS ?= 60

.PHONY: deps test build bench fuzz demo clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# Each preset is built and its tests run before the next is built; every preset's tests
# run even when another's fail, and what failed, and why, is printed last. With
# KW_PRUNE_BUILDS=1 (.ci/run sets it when the disk is short) a preset's build tree is
# emptied, all but its test logs, once its tests have run: the disk then holds one
# preset's tree at a time.
test: deps
	@failed=""; \
	for preset in release asan tsan; do \
	  if ! { cmake --preset $$preset && cmake --build --preset $$preset -j $(JOBS); }; then \
	    failed="$$failed build/$$preset(build)"; break; \
	  fi; \
	  ctest --preset $$preset -j $(TEST_JOBS) || failed="$$failed build/$$preset"; \
	  if [ $$preset = release ]; then \
	    bash scripts/package-test.sh build/release || failed="$$failed package"; \
	  fi; \
	  if [ "$${KW_PRUNE_BUILDS:-0}" = 1 ]; then \
	    find build/$$preset -mindepth 1 -maxdepth 1 ! -name Testing -exec rm -rf {} +; \
	    echo "build/$$preset emptied but for its test logs (KW_PRUNE_BUILDS=1)"; \
	  fi; \
	done; \
	if [ -n "$$failed" ]; then \
	  bash scripts/test-failures.sh $$failed; echo "failed:$$failed"; exit 1; \
	fi

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	bash scripts/run-benchmarks.sh build/release/bench

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all
	bash scripts/run-fuzzers.sh build/fuzz/fuzz $(FUZZ_SECONDS)

demo: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target hearthgate kw_demo_client kw_demo_server kw_demo_editor kw_crash_collector
	bash scripts/demo.sh build/release

clean:
	rm -rf build
