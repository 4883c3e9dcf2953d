# Install-time helper: puts a program's split debug symbols where debuggers look them up,
# lib/debug/.build-id/<first two hex digits of the build ID>/<the rest>.debug.
function(gikey_install_debug_file readelf program debug_file)
  execute_process(COMMAND ${readelf} -n ${program} OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID")
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}"
       TYPE FILE RENAME "${CMAKE_MATCH_2}.debug" FILES ${debug_file})
endfunction()
