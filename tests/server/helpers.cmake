# The binary tests run the built programs (the service, and the client end to end).
if(TARGET portlyn-server)
  add_dependencies(${target} portlyn-server)
endif()
if(TARGET portlyn-cli)
  add_dependencies(${target} portlyn-cli)
endif()
# The crowds open thousands of loopback connections: alone, their ports never meet a
# public port another test's mapping draws at random.
set(serial_tests "*Crowd*:IdleDeadlineTest.*")
# The same program once more on PostgreSQL ("pg." names): one throw-away server
# for all of its tests (started before the first, stopped after the last), a
# database per test. Tests of parts that never touch the database, and of the
# SQLite file itself, run once.
file(GLOB pg_initdb /usr/lib/postgresql/*/bin/initdb)
if(pg_initdb)
  set(pg_state ${CMAKE_CURRENT_BINARY_DIR}/${target}_pg)
  add_test(NAME ${target}_pg_start
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/pg_cluster.sh start ${pg_state})
  add_test(NAME ${target}_pg_stop
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/pg_cluster.sh stop ${pg_state})
  set_tests_properties(${target}_pg_start PROPERTIES FIXTURES_SETUP ${target}_pg SKIP_RETURN_CODE 77)
  set_tests_properties(${target}_pg_stop PROPERTIES FIXTURES_CLEANUP ${target}_pg)
  set(pg_only_once "ConfigTest.*:HttpHeadTest.*:PasswordHashTest.*:PeriodicTimerTest.*")
  string(APPEND pg_only_once ":UdpSocketTest.*:ValidationTest.*:MappingFieldsTest.*")
  string(APPEND pg_only_once ":PayloadCodecTest.*:WireMessagesTest.*:SealOpenerTest.*")
  string(APPEND pg_only_once ":OpenFileLimitTest.*:MappingIdUpgrade.*:StorageOpenTest.*")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pg."
                       TEST_FILTER "-${pg_only_once}:${serial_tests}" TEST_LIST ${target}_pg
                       PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED ${target}_pg
                       ENVIRONMENT PORTLYN_TEST_PG=${pg_state})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pg." TEST_FILTER "${serial_tests}"
                       DISCOVERY_MODE POST_BUILD TEST_LIST ${target}_pg_serial
                       PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE FIXTURES_REQUIRED ${target}_pg
                       ENVIRONMENT PORTLYN_TEST_PG=${pg_state})
else()
  message(STATUS "PostgreSQL server not installed (Debian package postgresql): "
                 "the server tests run on SQLite only")
endif()
