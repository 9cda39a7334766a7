# Thin wrapper around the CMake presets.
JOBS ?= $(shell nproc)
RUNDIR ?= $(CURDIR)/build/run
FUZZ_SECONDS ?= 180

.PHONY: deps test-deps build run test asan tsan bench fuzz clean deb cross

# Build and run dependencies; test-deps adds those of the tests, the fuzz build and the package.
deps:
	@./scripts/install-deps

test-deps:
	@./scripts/install-deps --test

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# What running needs: the daemon, the simulator and the tools.
RUN_TARGETS = vardod vardo-rfsim vardo-prog vardo-obj vardo-image

# Runs the daemon in a fresh working directory, on loopback only, beside a simulated stick
# whose bus monitor is shown with the daemon's trace ("rfsim  |" and "vardod |" lines).
# The simulator and the line markers run in sessions of their own, so Ctrl-C reaches the
# daemon alone and its last lines still show; the simulator is ended after it.
run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target $(RUN_TARGETS) -- --no-print-directory
	@rm -rf $(RUNDIR) && mkdir -p $(RUNDIR)/rfsim
	@cd $(RUNDIR) && { trap '' INT; setsid sh -c 'echo $$$$ >rfsim.pid; exec $(CURDIR)/build/vardo-rfsim --dir rfsim' 2>&1 | \
	    setsid sed -u 's/^/rfsim  | /' & \
	  while [ ! -S rfsim/stick0 ]; do sleep 0.1; done; \
	  VARDO_RFSIM=$(RUNDIR)/rfsim $(CURDIR)/build/vardod interface lo time 2>&1 | setsid sed -u 's/^/vardod | /'; \
	  kill $$(cat rfsim.pid) 2>/dev/null; wait; true; }

# Also builds the daemon of the default preset, so build/vardod is there to run afterwards
# (before the tests, so even a failing test leaves it in place). First, the includes must
# follow the layer order of src/layers.txt.
test: test-deps
	./scripts/check-layers
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	cmake --preset default
	cmake --build --preset default --target vardod -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: test-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Builds the whole tree with clang under the fuzz preset and runs each fuzz target for
# FUZZ_SECONDS, or for FUZZ_RUNS executions when that is set (the test run replays their seed
# corpora under the sanitizers).
fuzz: test-deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_RUNS=$(FUZZ_RUNS) ./fuzz/run $(FUZZ_SECONDS)

# The Debian package, checked with lintian (build/deb/vardo_VERSION_ARCH.deb).
deb: test-deps
	./scripts/make-deb

# Cross build for a board (ARCH=arm64 or armhf) with Debian's cross compilers, unit tests run
# under qemu-user. The tests that start the daemon or a tool as a process (the board's binary
# cannot be executed without binfmt_misc) and the checks of the package files stay with the
# native build.
ARCH ?= arm64
# qemu-user 7.2 also lacks IP_MULTICAST_IF with struct ip_mreqn, which the KNXnet/IP sockets
# set, and death tests re-execute the test binary (docs/cross.md).
CROSS_SKIP ?= DaemonLifecycle|QuitSignalTest|ObjSrvE2e|RfE2e|MqttE2e|KnxIpDaemon|Acceptance\.|VardoImage|dist_files|KnxIpServerTest|KnxIpTcpSendTest|KnxIpMulticast|IpLinkWatch|KnxIpSrpTest|KnxIpBadUdpTest|DeathTest
cross:
	./scripts/install-cross-deps $(ARCH)
	cmake -S . -B build/cross-$(ARCH) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/cross-$(ARCH).cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDO_WERROR=ON -DVARDO_SYSTEMD=OFF
	cmake --build build/cross-$(ARCH) -j $(JOBS)
	ctest --test-dir build/cross-$(ARCH) -j $(JOBS) -E '$(CROSS_SKIP)' --output-on-failure

bench: test-deps build
	./bench/idle build/vardod

clean:
	rm -rf build
