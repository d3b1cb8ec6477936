# The README's commands. Each one installs what is missing, configures and builds first.
BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
LOG_DIR     ?= $(CURDIR)/var/log
CONFIG      ?= $(CURDIR)/etc/talvor-platformd.xml
WERROR      ?= $(if $(TALVOR_WERROR),$(TALVOR_WERROR),OFF)

.PHONY: deps configure build run test bench test-asan test-tsan format clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTALVOR_WERROR=$(WERROR) $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@mkdir -p $(LOG_DIR)
	$(BUILD_DIR)/bin/talvor-platformd -c $(CONFIG) -l $(LOG_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@scripts/install-deps --bench
	bench/run $(BUILD_DIR)

test-asan:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_EXTRA=-DTALVOR_SANITIZE=address

test-tsan:
	$(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_EXTRA=-DTALVOR_SANITIZE=thread

format:
	@git ls-files '*.cpp' '*.hpp' '*.c' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan
