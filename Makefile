# The README's commands. Each one installs what is missing, configures and builds first.
BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
LOG_DIR     ?= $(CURDIR)/var/log
CONFIG      ?= $(CURDIR)/etc/talvor-platformd.xml
WERROR      ?= $(if $(TALVOR_WERROR),$(TALVOR_WERROR),ON)
FUZZ_DIR    ?= build-fuzz
# How long `make fuzz` runs each fuzz target; `make test` runs each for TEST_FUZZ_SECONDS.
FUZZ_SECONDS      ?= 300
TEST_FUZZ_SECONDS ?= 5
RUN_TARGETS  = talvor-platformd talvor-reg
INSTALL_TARGETS = talvor-platformd talvor-reg talvor-fans-max
PREFIX      ?= /usr/local
DEB_DIR     ?= build-deb
# How long `make soak` runs (make test runs two minutes of it), and the largest fleet of
# `make fleet` (measured at a tenth, half and all of it).
SOAK_MINUTES ?= 60
FLEET_SIZE   ?= 100

.PHONY: deps configure build run install deb test bench soak fleet test-asan test-tsan fuzz fuzz-build \
	format format-check lint clean

deps:
	@scripts/install-deps

CMAKE_CONFIGURE = cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTALVOR_WERROR=$(WERROR)

configure: deps
	@$(CMAKE_CONFIGURE) -DTALVOR_BUILD_TESTS=ON $(CMAKE_EXTRA) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The daemon alone: a fresh build directory is configured without the tests (a later make build
# or make test adds them), and only the daemon's targets are built.
run:
	@scripts/install-deps --daemon
	@$(CMAKE_CONFIGURE) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DTALVOR_BUILD_TESTS=OFF) $(CMAKE_EXTRA) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	@mkdir -p $(LOG_DIR)
	$(BUILD_DIR)/bin/talvor-platformd -c $(CONFIG) -l $(LOG_DIR) $(if $(PORT),-p $(PORT))

# The daemon, its tools and their files under DESTDIR/PREFIX (the configuration under
# /etc/talvor, only where none is).
install:
	@scripts/install-deps --daemon
	@$(CMAKE_CONFIGURE) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DTALVOR_BUILD_TESTS=OFF) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_EXTRA) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALL_TARGETS)
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# The Debian package, built from a copy of the source tree in DEB_DIR, then checked by lintian.
deb:
	@scripts/install-deps --package
	@rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/src
	@git ls-files -z --cached --others --exclude-standard | xargs -0 cp -P --parents -t $(DEB_DIR)/src
	cd $(DEB_DIR)/src && dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --fail-on error $(DEB_DIR)/*.changes

# A test that fails is run once more before it fails the run: the end-to-end tests start real
# daemons, browsers and simulated BMCs on shared, loaded machines. Failing twice still fails.
TEST_ATTEMPTS ?= 2

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 \
		--repeat until-pass:$(TEST_ATTEMPTS)
	@if [ "$(TEST_FUZZ_SECONDS)" -gt 0 ]; then \
		$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS); fi

bench: build
	@scripts/install-deps --bench
	bench/run $(BUILD_DIR)

# Hours of faults against the daemon on a generated rack; the report and the plot land in
# BUILD_DIR/soak. Debian's interpreter runs it, for its python3-matplotlib.
soak: build
	@scripts/install-deps --bench
	/usr/bin/python3 bench/soak/soak.py --daemon $(BUILD_DIR)/bin/talvor-platformd \
		--minutes $(SOAK_MINUTES) --out $(BUILD_DIR)/soak

# FLEET_SIZE daemons under one Prometheus and Alertmanager; figures in BUILD_DIR/fleet.
fleet: build
	@scripts/install-deps --bench
	/usr/bin/python3 bench/fleet/fleet.py --daemon $(BUILD_DIR)/bin/talvor-platformd \
		--size $(FLEET_SIZE) --out $(BUILD_DIR)/fleet

test-asan:
	$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_EXTRA=-DTALVOR_SANITIZE=address \
		TEST_FUZZ_SECONDS=0

test-tsan:
	$(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=Debug CMAKE_EXTRA=-DTALVOR_SANITIZE=thread \
		TEST_FUZZ_SECONDS=0

# The fuzz targets need clang and libFuzzer: a build of their own, with ASan and UBSan.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-15 \
		-DCMAKE_CXX_COMPILER=clang++-15 -DTALVOR_FUZZ=ON -DTALVOR_WERROR=$(WERROR) \
		$(CMAKE_EXTRA) >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	@rm -f $(FUZZ_DIR)/fuzz-work/*/summary
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_DIR) -R '^fuzz\.' --output-on-failure \
		-j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) + 120 ))
	@cat $(FUZZ_DIR)/fuzz-work/*/summary

CMAKE_FILES = git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake'

format:
	@scripts/install-deps --format
	@git ls-files '*.cpp' '*.hpp' '*.c' | xargs clang-format -i
	@$(CMAKE_FILES) | xargs cmake-format -i

# Fails on any file clang-format or cmake-format would change (`make format` changes them).
format-check:
	@scripts/install-deps --format
	@git ls-files '*.cpp' '*.hpp' '*.c' | xargs clang-format --dry-run --Werror
	@$(CMAKE_FILES) | xargs cmake-format --check

# clang-tidy with .clang-tidy over the project's own sources (the build's compile commands).
lint: build
	@scripts/install-deps --lint
	@run-clang-tidy-15 -p $(BUILD_DIR) -j $(JOBS) -quiet \
		'^$(CURDIR)/(platform|modules|registry|daemon|tools|web|tests|bench)/' > $(BUILD_DIR)/lint.log 2>&1 || \
		{ grep -E '(warning|error):' $(BUILD_DIR)/lint.log | sort -u; echo "make lint: findings above"; exit 1; }
	@echo "make lint: clean"

clean:
	rm -rf build build-asan build-tsan build-fuzz build-deb
