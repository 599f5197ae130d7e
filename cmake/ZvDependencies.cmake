# External dependencies, all from Debian packages (see .ci/run for the list).
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omniDynamic4)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# The database resources: SQLite (libsqlite3-dev) and PostgreSQL's client
# library (libpq-dev).
pkg_check_modules(ZV_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ZV_LIBPQ REQUIRED IMPORTED_TARGET libpq)
find_package(tomlplusplus REQUIRED)
find_package(nlohmann_json REQUIRED)
# prometheus-cpp (prometheus-cpp-dev): the core library's registry and text
# serializer make the service's /metrics exposition.
find_package(prometheus-cpp REQUIRED COMPONENTS core)
find_package(Threads REQUIRED)
# OpenSSL (libssl-dev): TLS, together with omniORB's TLS transport (in
# libomniorb4).
find_package(OpenSSL REQUIRED)
find_library(ZV_OMNISSLTP_LIBRARY NAMES omnisslTP4 libomnisslTP4.so.2 REQUIRED)

find_program(OMNIIDL omniidl REQUIRED)
# The OMG CosTransactions IDL shipped by omniorb-idl; compiled at build time.
find_path(ZV_OMNIORB_IDL_DIR orb.idl
  PATHS /usr/share/idl/omniORB /usr/local/share/idl/omniORB
  REQUIRED)
find_file(ZV_COS_TRANSACTIONS_IDL CosTransactions.idl
  PATHS ${ZV_OMNIORB_IDL_DIR}/COS
  NO_DEFAULT_PATH REQUIRED)
get_filename_component(ZV_COS_IDL_DIR ${ZV_COS_TRANSACTIONS_IDL} DIRECTORY)
# CosTransactions.hh includes COS_sysdep.h from libcos4-dev.
find_path(ZV_COS_SYSDEP_DIR COS_sysdep.h PATH_SUFFIXES COS REQUIRED)
