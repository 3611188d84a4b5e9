# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# Convenience wrapper around CMake. `make demo` and `make test` install what a fresh
# Debian machine lacks (as root), or print the one apt-get line needed.

BUILD_DIR ?= build
RELEASE_DIR ?= build-release
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# What building and testing need; 7zip and unar are independent decoders that some
# tests use as oracles (they skip without them); python3 runs the example shell's test,
# groff-base checks the manual pages.
PACKAGES := cmake make g++ clang libgtest-dev zlib1g-dev 7zip libdeflate-tools unar python3 groff-base

# WERROR=1 (CI sets it) makes every compiler warning an error in the builds below, the
# Debian package's too; without it a build dir configured so once is set back.
WERROR ?=
CMAKE_WERROR := -DPELMORA_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
export WERROR

# Installation: `make install` builds in Release and copies the programs and manual
# pages; PREFIX and DESTDIR as usual (`make install DESTDIR=pkg PREFIX=/usr`).
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MAN1DIR ?= $(PREFIX)/share/man/man1
PROGRAMS := corvune tessick refshell
PROGRAM_FILES := corvune/corvune tessick/tessick tools/refshell
MANPAGES := $(addsuffix .1,$(PROGRAMS))

.PHONY: demo test test-asan deps clean release install install-files uninstall deb

deps:
	@tools/ensure-packages.sh $(PACKAGES)

demo: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvune tessick refshell make_demo
	tools/demo.sh $(RELEASE_DIR)

release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(PROGRAMS)

install: release
	@$(MAKE) --no-print-directory install-files

# Copies what $(RELEASE_DIR) already holds; builds nothing.
install-files:
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MAN1DIR)
	install -m 755 $(addprefix $(RELEASE_DIR)/,$(PROGRAM_FILES)) $(DESTDIR)$(BINDIR)
	install -m 644 $(addprefix docs/,$(MANPAGES)) $(DESTDIR)$(MAN1DIR)

uninstall:
	rm -f $(addprefix $(DESTDIR)$(BINDIR)/,$(PROGRAMS)) $(addprefix $(DESTDIR)$(MAN1DIR)/,$(MANPAGES))

# The Debian package (debian/), built from a copy of the working tree; the .deb lands in
# $(DEB_DIR), checked by lintian and hardening-check (tools/deb.sh). The test suite is
# not part of the package build.
DEB_DIR ?= build-deb
DEB_PACKAGES := debhelper dpkg-dev devscripts lintian cmake make g++ zlib1g-dev
deb:
	@tools/ensure-packages.sh $(DEB_PACKAGES)
	tools/deb.sh $(DEB_DIR) $(JOBS)

test: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON $(CMAKE_WERROR)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The whole suite once more under ThreadSanitizer (the workers of a run, and every
# program the tests start, are built with it).
TSAN_DIR ?= build-tsan
.PHONY: test-tsan
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_TSAN=ON $(CMAKE_WERROR)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:exitcode=66 ctest --output-on-failure -j $(JOBS)

# Line and branch coverage of the whole suite per folder, clang's source-based coverage in
# its own build dir; an HTML report in $(COVERAGE_DIR)/coverage/ (docs/coverage.md).
COVERAGE_DIR ?= build-cov
.PHONY: coverage
coverage: deps
	@tools/ensure-packages.sh llvm
	tools/coverage.sh $(COVERAGE_DIR) $(JOBS)

# Short libFuzzer runs of every fuzz target, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build dir (docs/fuzzing.md).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: fuzz-smoke
fuzz-smoke: deps
	@tools/ensure-packages.sh libclang-rt-dev
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPELMORA_FUZZ=ON $(CMAKE_WERROR)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	fuzz/run-smoke.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(ASAN_DIR) $(TSAN_DIR) $(COVERAGE_DIR) $(DEB_DIR) demo
