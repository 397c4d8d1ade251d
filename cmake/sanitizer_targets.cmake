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
  # The part of the library those tests reach, about a third of it: the TSan tree compiles only
  # these. A test that comes to need another file fails to link; the file then joins the list.
  set(ZARVO_CONCURRENCY_LIB_FILES
    src/control/collector_supervisor.cpp
    src/control/websocket_channel.cpp
    src/core/clock.cpp
    src/core/context.cpp
    src/core/control_text.cpp
    src/core/duration.cpp
    src/core/env.cpp
    src/core/error.cpp
    src/core/json_guard.cpp
    src/core/json_writer.cpp
    src/core/log.cpp
    src/core/run_loop.cpp
    src/core/settings.cpp
    src/core/task.cpp
    src/core/time_text.cpp
    src/core/timer_queue.cpp
    src/pipeline/breaker.cpp
    src/pipeline/json_checks.cpp
    src/pipeline/line_text.cpp
    src/pipeline/queue_files.cpp
    src/pipeline/record_writer.cpp
    src/pipeline/resume_offset.cpp
    src/pipeline/upload.cpp
    src/platform/base64.cpp
    src/platform/net/backend_clients.cpp
    src/platform/net/http_client.cpp
    src/platform/net/http_url.cpp
    src/platform/net/pem.cpp
    src/platform/net/private_socket.cpp
    src/platform/net/tcp_stream.cpp
    src/platform/net/text_as_binary_stream.cpp
    src/platform/net/websocket_client.cpp
    src/platform/posix/build_info.cpp
    src/platform/posix/env.cpp
    src/platform/posix/file_writes.cpp
    src/platform/posix/files.cpp
    src/platform/posix/local_time.cpp
    src/platform/posix/own_files.cpp
    src/platform/posix/tls_openssl.cpp
    CACHE STRING "Library sources the concurrency test binary links")
  list(TRANSFORM ZARVO_CONCURRENCY_LIB_FILES PREPEND ${CMAKE_SOURCE_DIR}/)
  add_library(zarvo_concurrency_lib STATIC EXCLUDE_FROM_ALL ${ZARVO_CONCURRENCY_LIB_FILES})
  target_include_directories(zarvo_concurrency_lib PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(zarvo_concurrency_lib PRIVATE ${ZARVO_WARNINGS})
  target_link_libraries(zarvo_concurrency_lib PUBLIC zarvo_deps)

  enable_testing()
  find_package(GTest REQUIRED)
  file(GLOB ZARVO_FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
  add_executable(zarvo_concurrency_tests ${ZARVO_CONCURRENCY_TEST_FILES} ${ZARVO_FAKE_SOURCES})
  target_include_directories(zarvo_concurrency_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(zarvo_concurrency_tests PRIVATE ${ZARVO_WARNINGS})
  target_link_libraries(zarvo_concurrency_tests PRIVATE zarvo_concurrency_lib GTest::gmock GTest::gtest_main)
  zarvo_test_paths(zarvo_concurrency_tests "${CMAKE_BINARY_DIR}/tls-peers/peers.json")
  include(GoogleTest)
  gtest_discover_tests(zarvo_concurrency_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "tsan." PROPERTIES TIMEOUT 300)
endif()

if(ZARVO_FUZZ)
  add_subdirectory(fuzz)
endif()
