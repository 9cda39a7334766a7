# Thin wrapper around the CMake presets.
JOBS ?= $(shell nproc)
RUNDIR ?= $(CURDIR)/build/run
FUZZ_SECONDS ?= 180

.PHONY: deps build run test asan tsan bench fuzz clean

deps:
	./scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Runs the daemon in a fresh working directory, on loopback only, beside a simulated stick.
run: build
	rm -rf $(RUNDIR) && mkdir -p $(RUNDIR)/rfsim
	cd $(RUNDIR) && { $(CURDIR)/build/vardo-rfsim --dir rfsim --quiet & SIM=$$!; \
	  while [ ! -S rfsim/stick0 ]; do sleep 0.1; done; \
	  VARDO_RFSIM=$(RUNDIR)/rfsim $(CURDIR)/build/vardod interface lo time; kill $$SIM 2>/dev/null; true; }

# Also builds the daemon of the default preset, so build/vardod is there to run afterwards
# (before the tests, so even a failing test leaves it in place).
test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	cmake --preset default
	cmake --build --preset default --target vardod -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Builds the whole tree with clang under the fuzz preset and runs each fuzz target for
# FUZZ_SECONDS (the test run replays their seed corpora under the sanitizers).
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	./fuzz/run $(FUZZ_SECONDS)

bench: build
	./bench/idle build/vardod

clean:
	rm -rf build
