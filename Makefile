# Front end for the quick start: installs what is missing, configures,
# builds, and runs the demo or the whole test suite.

BUILD   ?= build
JOBS    ?= $(shell nproc)
SUDO    := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

# The batch tests start their own Slurm cluster, munge and sshd daemons (own
# configuration, loopback ports); installing the packages must start none of
# the system's own, so service start-up is denied during the install.
DAEMON_PACKAGES := slurmctld slurmd slurm-client munge openssh-server openssh-client
POLICY_RC := /usr/sbin/policy-rc.d

# Exact Debian 12 packages. The build's come from debian/control's
# Build-Depends, so they are written once (debhelper-compat is virtual:
# debhelper gives it; build-essential gives g++ and make).
BUILD_DEPENDS := $(shell sed -n -e '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/{s/^Build-Depends://;/^[A-Z]/d;s/[(][^()]*[)]//g;s/<[^<>]*>//g;s/,/ /g;s/debhelper-compat/debhelper/;p}' debian/control)
# The demo (the program, motion-report and the sample generator) needs the
# build's packages but the packaging, Python and test ones, and the chart's driver.
NOT_FOR_DEMO := debhelper dh-python libpng-dev pybind11-dev python3-dev python3-numpy \
	python3-setuptools libgtest-dev
DEMO_PACKAGES := g++ make $(filter-out $(NOT_FOR_DEMO),$(BUILD_DEPENDS)) plplot-driver-cairo
# What only the tests and the developer checks need.
TEST_PACKAGES := ffmpeg libgtest-dev locales parallel dosfstools \
	dpkg-dev groff-base bsdutils strace util-linux clang-format \
	python3-setuptools python3-wheel python3-venv \
	python3-pip python3-build python3-mypy python3-pandas python3-tqdm binutils \
	build-essential lintian debootstrap autopkgtest piuparts chromium \
	$(DAEMON_PACKAGES)
PACKAGES := $(sort $(BUILD_DEPENDS) $(DEMO_PACKAGES) $(TEST_PACKAGES))
# What the demo builds and runs.
DEMO_TARGETS := motion-analyzer motion-report sample

# The fuzz targets need clang and libFuzzer; installed by `make fuzz` only.
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev

SAN_BUILD  ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 7
# Full stacks, so that the leak suppressions can see which library leaked;
# the list of suppressions used stays out of the diagnostic logs the tests read.
SAN_ENV := ASAN_OPTIONS=fast_unwind_on_malloc=0:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

DEMO_VIDEO := $(BUILD)/sample/sample.mp4
DEMO_OUT   := $(BUILD)/demo

# The README's pictures: the demo's chart, the trend of runs on scenes of
# other seeds and sizes, each analysed for both cameras, and the report of a
# batch over those scenes, as headless Chromium shows it.
DEMO_PICTURE  := docs/demo-chart.png
TREND_PICTURE := docs/trend-chart.png
BATCH_PICTURE := docs/batch-report.png
BATCH_OUT     := $(BUILD)/pictures-batch
BATCH_PICTURE_SIZE := 1280,1330
TREND_OUT     := $(BUILD)/pictures
TREND_SCENES  := 320x240:1 320x240:2 480x360:3 480x360:4 640x480:5 640x480:6
TREND_CAMERAS := 312 119

.PHONY: all deps configure build test test-sanitize fuzz fuzz-smoke format-check format demo demo-build pictures bench \
	bench-history bench-slurm deb deb-build clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  own_policy=""; \
	  if [ ! -e $(POLICY_RC) ]; then \
	    printf '#!/bin/sh\nexit 101\n' | $(SUDO) tee $(POLICY_RC) >/dev/null && \
	    $(SUDO) chmod 755 $(POLICY_RC) && own_policy=yes; \
	  fi; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	  status=$$?; \
	  if [ -n "$$own_policy" ]; then $(SUDO) rm -f $(POLICY_RC); fi; \
	  exit $$status; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-sanitize

# The whole suite again, the bad-input corpus included, built with
# AddressSanitizer and UndefinedBehaviorSanitizer. The version option's test
# traces the program's system calls, to which the sanitizer runtime adds its
# own (and LeakSanitizer cannot run under ptrace), so it runs in the plain
# build only; so do the batch tests that start their own sshd and Slurm
# daemons, which run no instrumented code of ours, and the Debian packages'
# tests, whose package build is the same whichever build runs them.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMA_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) -E '^(VersionOption|SshFleet|Slurm|DebianPackages)\.'

# Each libFuzzer target for FUZZ_SECONDS, after replaying its past crashes;
# the video reader starts from the bad-input corpus.
fuzz: build
	$(MAKE) deps PACKAGES="$(FUZZ_PACKAGES)"
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMA_FUZZ=ON -DMA_SANITIZE=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_result_files fuzz_curve_fitting fuzz_video_reader
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(BUILD)/corpus

# The C and C++ sources held to .clang-format (Debian 12's clang-format 14);
# `make format` rewrites them so.
FORMAT_SOURCES = $(shell find . -path './build*' -prune -o -path ./.git -prune -o \
	-type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | LC_ALL=C sort)
format-check:
	$(MAKE) deps PACKAGES=clang-format
	clang-format --dry-run --Werror $(FORMAT_SOURCES)

format:
	$(MAKE) deps PACKAGES=clang-format
	clang-format -i $(FORMAT_SOURCES)

# The short run CI makes of every fuzz target.
fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS)

# Timing figures of the fast run against decoding alone and the reference
# build, then the batch table and the one-CPU row, the in-process scaling
# row, the MJPEG row and the summary figure (several minutes; the videos are
# generated on the first run). BENCH_CPUS=0,1 runs it all on those CPUs
# alone (taskset -c: the figures of a 2-core machine); BENCH_QUICK=1 takes
# the fewest rounds each part allows and leaves the reference program out.
BENCH_CPUS ?=
BENCH_QUICK ?=
bench: build
	$(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) cmake --build $(BUILD) --target $(if $(BENCH_QUICK),bench-quick,bench)

# Only the demo's packages and targets. A new build folder leaves the tests
# out (their packages come with `make test`); an existing one keeps its choice.
demo-build:
	$(MAKE) deps PACKAGES="$(DEMO_PACKAGES)"
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

demo: demo-build
	rm -rf $(DEMO_OUT) && mkdir -p $(DEMO_OUT)
	$(BUILD)/motion-analyzer $(DEMO_VIDEO) 312 1.0.0 $(DEMO_OUT)
	@echo; echo "== $(DEMO_OUT)/results.json"; cat $(DEMO_OUT)/results.json; echo
	@echo "== run log"; grep "Final Results" $(DEMO_OUT)/AlgorithmLog.txt || cat $(DEMO_OUT)/AlgorithmLog.txt
	@echo "== chart"; $(BUILD)/motion-report $(DEMO_OUT)
	@echo; echo "== the tools from the build tree (README: \"Running the tools from the build tree\")"
	@echo "export PATH=$(abspath $(BUILD)):\$$PATH PYTHONPATH=$(abspath $(BUILD))/python"

# Regenerates the README's pictures; the generator encodes on one CPU, so
# every machine draws the same ones.
pictures: build demo
	cp $(DEMO_OUT)/sample.png $(DEMO_PICTURE)
	rm -rf $(TREND_OUT) && mkdir -p $(TREND_OUT)
	for scene in $(TREND_SCENES); do \
	  size=$${scene%:*}; seed=$${scene#*:}; video=$(TREND_OUT)/scene-$$seed.mp4; \
	  $(BUILD)/devtools/make-sample/make-sample $$video --size $$size --seed $$seed || exit 1; \
	  for camera in $(TREND_CAMERAS); do \
	    $(BUILD)/motion-analyzer $$video $$camera 1.0.0 $(TREND_OUT) > /dev/null || exit 1; \
	  done; \
	done
	$(BUILD)/motion-report --trend $(TREND_OUT) $(TREND_PICTURE)
	rm -rf $(BATCH_OUT)
	PATH=$(abspath $(BUILD)):$$PATH $(BUILD)/motion-batch -j 2 $(BATCH_OUT) 312 $(TREND_OUT)/scene-*.mp4
	devtools/chromium/headless.sh --window-size=$(BATCH_PICTURE_SIZE) \
	  --screenshot=$(abspath $(BATCH_PICTURE)) file://$(abspath $(BATCH_OUT))/report.html

# Memory and time of the history export on a 200,000-record history.
bench-history: build
	cmake --build $(BUILD) --target bench-history

# Wall time of a Slurm batch of short videos by videos per task, on the
# tests' one-node cluster (as root).
bench-slurm: build
	cmake --build $(BUILD) --target bench-slurm

# The four Debian packages (libmotion-analyzer1, libmotion-analyzer-dev,
# python3-motion-analyzer, motion-analyzer) from debian/, built by
# dpkg-buildpackage in a copy of the sources under $(DEB_DIR), where the
# .debs land too: the package build writes beside its source tree, never
# into the work tree or its parent. The project's tests are not run again.
DEB_DIR ?= $(BUILD)/deb
DEB_SOURCE := $(DEB_DIR)/motion-analyzer
deb: deps
	$(MAKE) deb-build

# The same without the dependency check, for the test that runs it.
deb-build:
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_SOURCE)
	tar -C $(CURDIR) --exclude-vcs --exclude='./build*' --exclude='./$(BUILD)' \
	  --exclude='*.egg-info' -cf - . | tar -C $(DEB_SOURCE) -xf -
	cd $(DEB_SOURCE) && DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" \
	  dpkg-buildpackage -us -uc -b
	@ls -l $(DEB_DIR)/*.deb

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
