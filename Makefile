# Two commands do the whole set-up on a fresh machine:
#   make demo   install what is missing, build, and run the main job
#   make test   install what is missing, build with -Werror under ASan+UBSan and run the suite
# Further targets: make tsan (threaded tests under TSan), make bench (benchmarks), make clean.

JOBS ?= $(shell nproc)

.PHONY: demo test tsan bench deps clean

deps:
	@scripts/install-deps.sh

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	./build/release/examples/zinq-demo

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
