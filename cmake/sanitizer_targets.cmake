# Targets of the sanitizer trees: the concurrency test binary and the fuzz harnesses.

if(ZARVO_CONCURRENCY_TESTS)
  # The tests whose threads meet: appends against rotation, uploads on several threads, the
  # supervisor's reconciles, the breaker, the clock's timers and contexts, the WebSocket writers.
  set(ZARVO_CONCURRENCY_TEST_FILES
    tests/unit/core/context_test.cpp
    tests/unit/core/task_test.cpp
    tests/unit/core/run_loop_test.cpp
    tests/unit/pipeline/queue_files_test.cpp
    tests/unit/pipeline/upload_test.cpp
    tests/unit/pipeline/breaker_test.cpp
    tests/unit/control/collector_supervisor_test.cpp
    tests/unit/control/websocket_channel_test.cpp
    tests/unit/platform/posix/websocket_client_test.cpp
    CACHE STRING "Test sources of the concurrency test binary")
  enable_testing()
  find_package(GTest REQUIRED)
  file(GLOB ZARVO_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
  add_executable(zarvo_concurrency_tests ${ZARVO_CONCURRENCY_TEST_FILES} ${ZARVO_FAKE_SOURCES})
  target_include_directories(zarvo_concurrency_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(zarvo_concurrency_tests PRIVATE ${ZARVO_WARNINGS})
  target_link_libraries(zarvo_concurrency_tests PRIVATE zarvo GTest::gmock GTest::gtest_main)
  target_compile_definitions(zarvo_concurrency_tests PRIVATE
    ZARVO_AGENT_BINARY="$<TARGET_FILE:zarvo-agent>"
    ZARVO_DEV_BACKEND_DIR="${CMAKE_SOURCE_DIR}/tools/dev-backend"
    ZARVO_FAKE_DOCKER_DIR="${CMAKE_SOURCE_DIR}/tests/fake_docker"
    ZARVO_TLS_PEERS_FILE="${CMAKE_BINARY_DIR}/tls-peers/peers.json")
  include(GoogleTest)
  gtest_discover_tests(zarvo_concurrency_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "tsan." PROPERTIES TIMEOUT 300)
endif()

if(ZARVO_FUZZ)
  add_subdirectory(fuzz)
endif()
