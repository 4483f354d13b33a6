# Front door. `make run` starts the app, `make test` runs every test; both
# install what is missing first. Plain `make` builds everything into build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test test-cpp test-ui test-e2e bench fuzz format clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	@if [ ! -x $(BUILD)/vantora ]; then echo "The desktop app is not built yet ($(BUILD)/vantora is missing)."; exit 1; fi
	$(BUILD)/vantora

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Narrower runs while working on one area.
test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE 'ui|e2e'
test-ui: build
	cd $(BUILD) && ctest --output-on-failure -L ui
test-e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e

bench:
	@scripts/install-deps bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	bench/run-all $(BUILD)-bench

# Each libFuzzer target under ASan + UBSan, over its corpus and then for
# FUZZ_SECONDS more; new inputs it finds are kept in build-fuzz/found/<target>.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps fuzz
	scripts/fuzz $(FUZZ_SECONDS)

format:
	find core app tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD)-*
