# Front end for the quick start: installs what is missing, configures,
# builds, and runs the demo or the whole test suite.

BUILD   ?= build
JOBS    ?= $(shell nproc)
SUDO    := $(shell [ "$$(id -u)" -eq 0 ] || echo sudo)

# Exact Debian 12 packages the build, the tests and the demo need.
PACKAGES := cmake g++ make pkg-config \
	libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev \
	libgtest-dev libutfcpp-dev nlohmann-json3-dev libxml2-dev locales

DEMO_VIDEO := $(BUILD)/sample/sample.mp4
DEMO_OUT   := $(BUILD)/demo

.PHONY: all deps configure build test demo clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	rm -rf $(DEMO_OUT) && mkdir -p $(DEMO_OUT)
	$(BUILD)/motion-analyzer $(DEMO_VIDEO) 312 1.0.0 $(DEMO_OUT)
	@echo; echo "== $(DEMO_OUT)/results.json"; cat $(DEMO_OUT)/results.json; echo
	@echo "== run log"; grep "Final Results" $(DEMO_OUT)/AlgorithmLog.txt || cat $(DEMO_OUT)/AlgorithmLog.txt

clean:
	rm -rf $(BUILD)
