# Two commands on a fresh machine: `make demo` runs the client, `make test` runs every test
# (debug build, then again under AddressSanitizer and UBSan). Both install what is missing.
.PHONY: all deps build release deb check-shipped check-format test test-dev test-asan demo screenshots translations bench fuzz clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake --preset dev
	cmake --build --preset dev

release: deps
	cmake --preset release
	cmake --build --preset release

# The Debian package of the optimised build: build/release/lumo_<version>_<arch>.deb, for
# `sudo apt install ./build/release/lumo_<version>_<arch>.deb`.
deb: release
	cd build/release && cpack -G DEB

# The optimised programs as they ship hold no test or demo support (`make test` checks the
# same programs linked from the test build's libraries without the hooks).
check-shipped: release
	./scripts/check-shipped-programs build/release/bin

# Every C++ file as the project's clang-format settings write it.
check-format: deps
	./scripts/check-format

test: deps check-format test-dev test-asan

test-dev:
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --preset asan

demo: build
	./scripts/demo build/dev/bin

# Refreshes translations/*.ts from the code: new texts come in unfinished, for translators.
translations: build
	cmake --build --preset dev --target update_translations

screenshots: build
	QT_QPA_PLATFORM=offscreen build/dev/bin/lumo-screenshots docs/screenshots

bench: release
	./scripts/run-benchmarks build/release

# Not part of `make test`: installs clang itself and fuzzes each parser for a while
# (LUMO_FUZZ_SECONDS, default 30 s each). `make test` replays the stored corpora.
fuzz:
	./scripts/run-fuzz

clean:
	rm -rf build
