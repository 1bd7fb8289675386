# Front for the CMake build. `make test` builds everything and runs every test.
JOBS ?= $(shell nproc)
# Most end-to-end tests wait on real timers rather than compute, so even a
# small machine runs at least four at once.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 4 ] && n=4; echo $$n)
WERROR ?= $(if $(CI),ON,OFF)
TSAN_TESTS ?= ^(runtime|e2e_runtime|qemu\.RelayPeer)\.
# The end-to-end tests of the program that test-poll-every-second runs (the
# driver's under the VirtualBox stand-in, and QEMU's); CI runs a part.
POLL_TESTS ?= ^e2e_(driver|qemu)\.
CMAKE_FLAGS = -DVMTENDER_WERROR=$(WERROR)
# The two Release trees: x86_64 (the host's compiler) and i686 (g++ -m32).
# A configured i686 tree has its toolchain already: cmake need not warn that
# the file given again goes unused.
CONFIGURE_RELEASE = cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
CONFIGURE_I686 = cmake --no-warn-unused-cli -S . -B build/i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
DIST_TARGETS = vmtender man_pages guest_agent zorva_client vboxmanage_program

FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 1

.PHONY: all deps build test test-poll-every-second full-campaigns release test-i686 dist test-sanitize test-tsan fuzz bench demo clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build/debug -j $(JOBS)

test: build
	cd build/debug && ctest -j $(TEST_JOBS) --output-on-failure

# The end-to-end tests again with vmtender asking the hypervisor for the
# VM's state once a second (--poll-every-second) instead of watching the VM.
test-poll-every-second: build
	cd build/debug && VMTENDER_E2E_POLL_EVERY_SECOND=1 ctest -j $(TEST_JOBS) --output-on-failure \
	  -R '$(POLL_TESTS)'

release: deps
	$(CONFIGURE_RELEASE)
	cmake --build build/release -j $(JOBS)

# The 32-bit x86 platform the program ships for: an optimised build with
# g++ -m32 in build/i686, its unit tests and its fast end-to-end tests.
test-i686: deps
	$(CONFIGURE_I686)
	cmake --build build/i686 -j $(JOBS)
	cd build/i686 && ctest -j $(TEST_JOBS) --output-on-failure -L '^(unit|e2e)$$' -LE '^(slow|qemu)$$'

# The fault campaigns whole (CI runs a few cells of each): every damaged
# record in every slot state, every catchable signal in every phase. The
# whole tables are the test program's only with VMTENDER_FULL_CAMPAIGNS set,
# so they run as TEST_JOBS shards of it side by side.
full-campaigns: build
	seq 0 $$(( $(TEST_JOBS) - 1 )) | xargs -P $(TEST_JOBS) -I{} env VMTENDER_FULL_CAMPAIGNS=1 \
	  GTEST_TOTAL_SHARDS=$(TEST_JOBS) GTEST_SHARD_INDEX={} build/debug/tests/e2e/driver/e2e_driver_slow_tests \
	  --gtest_brief=1 --gtest_filter='*DamagedRecordsSlow*:*SignalsSlow*'

# The release files for x86_64 and i686 in dist/: the static vmtender, a
# tarball of it with its man pages and documents, and its Debian package,
# each checked (scripts/dist.sh), and SHA256SUMS.
dist: deps
	$(CONFIGURE_RELEASE)
	$(CONFIGURE_I686)
	cmake --build build/release -j $(JOBS) --target $(DIST_TARGETS)
	cmake --build build/i686 -j $(JOBS) --target $(DIST_TARGETS)
	scripts/dist.sh build/release build/i686

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVMTENDER_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest -j $(TEST_JOBS) --output-on-failure

# The tests of the two-threaded runtime under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVMTENDER_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && ctest -j $(JOBS) --output-on-failure -R '$(TSAN_TESTS)'

# The fuzz targets (tests/fuzz/), built with clang, libFuzzer and the
# sanitizers, each run for FUZZ_SECONDS: `make fuzz FUZZ_SECONDS=600`, or one
# target: `make fuzz FUZZ_TARGET=xml_scanner`. The project's warning set is
# tuned for g++, so clang's warnings do not fail this build.
fuzz: deps
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DVMTENDER_FUZZ=ON -DVMTENDER_TESTS=OFF -DVMTENDER_WERROR=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/fuzz.sh $(FUZZ_TARGET)

bench: release
	cmake --build build/release -j $(JOBS) --target bench
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# One VM task end to end under the client stand-in; VirtualBox's part is played
# by the VBoxManage stand-in unless VirtualBox is chosen (scripts/demo.sh).
demo:
	@JOBS=$(JOBS) scripts/demo.sh

clean:
	rm -rf build dist
