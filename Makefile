# SPDX-License-Identifier: LGPL-2.1-or-later
# Front door. `make` builds, `make test` builds and runs every test,
# `make demo` takes a picture through the virtual camera, `make deb` builds
# a Debian package. Each target first checks the Debian packages of its
# group (scripts/install-deps GROUP): as root it installs missing ones;
# otherwise it prints what to run as root. Tests whose clients are missing
# skip, and `make test` lists them with their reasons.
JOBS ?= $(shell nproc)
DEMO_TIMEOUT ?= 120

.PHONY: all build deps test test-asan test-tsan demo deb bench bench-peer fuzz soak clean

all: build

deps:
	@scripts/install-deps

build:
	@scripts/install-deps build extras media
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# ctest's own summary names skipped tests; the reasons follow it.
test: build
	@scripts/install-deps tests
	@ctest --preset default -j $(JOBS) --output-junit Testing/junit.xml; status=$$?; \
	  scripts/skipped-tests build; exit $$status

test-asan test-tsan: test-%:
	@scripts/install-deps build extras tests
	scripts/test-preset $* $(JOBS)

# One frame captured by ffmpeg through the emulated /dev/video0.
demo: build
	@scripts/install-deps demo
	@rm -f demo.png
	timeout $(DEMO_TIMEOUT) build/bin/ondrave-webcam --frames 90 -- \
	  ffmpeg -hide_banner -loglevel error -f v4l2 -i /dev/video0 -frames:v 1 -y demo.png
	@test -s demo.png && echo "$(CURDIR)/demo.png: one frame captured through the virtual camera"

# A Debian package of the installed layout, in build/. (The preload library
# and the GStreamer plugin have no SONAME, so they stay out of the shlibs
# file; CPack would warn about each.)
deb: build
	@scripts/install-deps package
	cd build && cpack -G DEB -D CMAKE_SUPPRESS_DEVELOPER_WARNINGS=ON

# Each benchmark prints ratios against a baseline measured in the same run.
bench: build
	build/bin/passthrough_bench
	-@scripts/install-deps bench
	build/bin/passthrough_instr_bench
	build/bin/open_read_bench
	build/bin/dqbuf_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	  --benchmark_report_aggregates_only=true
	build/bin/source_bench
	build/bin/capture_bench
	build/bin/consumers_bench
	build/bin/session_bench
	build/bin/fanout_bench
	if [ -x build/bin/sink_bench ]; then build/bin/sink_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true; fi
	-@scripts/install-deps bench
	build/bin/udev_cost_bench
	PYTHONPATH=python ONDRAVE_WEBCAM_LIBDIR=build/lib /usr/bin/python3 bench/send_bench.py
	-@scripts/install-deps pipewire bench-peer
	/usr/bin/python3 bench/peer/bench-pipewire-node

# The same V4L2 application under pw-v4l2 and under our library, side by
# side (options: bench/peer/bench-peer --help), e.g.
#   make bench-peer BENCH_PEER_ARGS="--quick"   or   BENCH_PEER_ARGS="--cpus 0,1"
bench-peer:
	@scripts/install-deps build bench-peer
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	bench/peer/bench-peer $(BENCH_PEER_ARGS)

# Soak: eight devices at 640x480@60 for SOAK_SECONDS, every frame checked;
# prints frames, lost, torn, descriptors and RSS at start and end, and the
# sources' shared and private memory through the run.
SOAK_SECONDS ?= 180
soak: build
	build/bin/soak_bench --seconds $(SOAK_SECONDS)

# libFuzzer targets (clang): the configuration receipt, the staging reader
# and the request dispatcher, each FUZZ_SECONDS over its seed corpus.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps build fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz demo.png
