# Fails when the given program carries any symbol of the receiving server, defined or wanted.
# Usage: cmake -DBINARY=path -P check_no_server_code.cmake
set(pattern "ServerState|SERVER_STATE|EmbeddedHttpServer|ServerPanel|ServerApp|MHD_")
foreach(table "" "-D")
  execute_process(COMMAND nm -C ${table} "${BINARY}"
                  COMMAND grep -E "${pattern}"
                  OUTPUT_VARIABLE hits RESULTS_VARIABLE results)
  list(GET results 0 nm_result)
  if(NOT nm_result EQUAL 0)
    message(FATAL_ERROR "nm ${table} failed on ${BINARY}")
  endif()
  if(hits)
    message(FATAL_ERROR "${BINARY} contains server symbols:\n${hits}")
  endif()
endforeach()
message(STATUS "${BINARY}: no server symbols")
