# Two commands do the whole set-up on a fresh machine:
#   make demo   install what is missing, build, and run the main job: a daemon with a publisher,
#               a wildcard listener and a request/reply pair (examples/demo.sh)
#   make test   install what is missing, build with -Werror under ASan+UBSan and run the suite
# Further targets: make tsan (threaded tests under TSan), make bench (benchmarks, beside
# nats-server), make install PREFIX=/usr/local, make clean.

JOBS ?= $(shell nproc)
# Most tests spend their time waiting on daemons' timers and on other hosts, not on a core (under
# ASan a test keeps a quarter of a core busy on average): run four at once a core, and at most
# one per 512 MiB of memory (24 at once took 7.5 GiB at their peak, builds included).
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 4 )); m=$$(awk '/MemTotal/ {print int($$2 / 524288)}' /proc/meminfo); \
	[ $$m -ge 4 ] && [ $$m -lt $$n ] && n=$$m; echo $$n)
PREFIX ?= /usr/local

.PHONY: demo test tsan bench install deps clean

deps:
	@scripts/install-deps.sh

demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	examples/demo.sh build/release

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS)

# The suite under TSan (compiled at -O1) but for what ASan's run covers alone: the tests at the
# real times of long timers (label realtime), whose twins on a shortened clock run the same
# threads here, and the layer check's tests (label layers: Python, no sanitized code).
tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bench/run.sh build/release

install: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build
