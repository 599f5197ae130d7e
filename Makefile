# Set-up and everyday commands. On a fresh machine:
#   make run    installs what is missing, builds, and starts ots-vesk-server
#               with info events on standard error and its status page on
#               HTTP=127.0.0.1:0 (a free port; its http: line says which);
#               more options: ARGS="..."
#   make test   installs what is missing, builds, and runs every test

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
HTTP ?= 127.0.0.1:0

# Everything the build, the tests and the examples need, from Debian. The
# PostgreSQL server programs are for the tests, which start throw-away
# servers of their own: no system cluster is made when it is installed here.
DEBIAN_PACKAGES := cmake ninja-build g++ make pkg-config \
	libomniorb4-dev omniidl omniorb-idl libcos4-dev omniorb omniorb-nameserver \
	libtomlplusplus-dev uuid-dev nlohmann-json3-dev libcli11-dev libgtest-dev \
	libssl-dev openssl python3 \
	libsqlite3-dev libpq-dev postgresql \
	prometheus-cpp-dev prometheus chromium fonts-liberation

.PHONY: all deps build run test bench clean omniorb-patched

all: build

# Installs the missing packages with apt-get (as root, or through sudo).
deps:
	@missing=""; \
	for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  if [ ! -e /etc/postgresql-common/createcluster.conf ]; then \
	    echo "No system PostgreSQL cluster: the tests make their own."; \
	    $$sudo mkdir -p /etc/postgresql-common && \
	    echo "create_main_cluster = false" | $$sudo tee /etc/postgresql-common/createcluster.conf >/dev/null; \
	  fi; \
	  $$sudo apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -q --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/ots-vesk-server -v --http $(HTTP) $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bin/ots-vesk-bench

# Opt-in: Debian's omniORB rebuilt with the patches in third_party/omniorb
# (a request cut after its first fragment is freed), installed in place of
# Debian's libomniorb4-2.
omniorb-patched:
	tools/build_patched_omniorb.sh $(BUILD)/omniorb-patched

clean:
	rm -rf $(BUILD)
