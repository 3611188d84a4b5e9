# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The Pelmora developers
# cmake -DBUILD_DIR=... -DCONFIG=... -DTARGET=... -DSYMBOLS=a,b -P expect_link_failure.cmake
#
# Builds TARGET in BUILD_DIR, which must fail, and fail to link: the linker reports each
# of SYMBOLS as undefined. A build that fails otherwise (a compile error) or succeeds is
# a failure of the check.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --config ${CONFIG} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} linked, but it calls into a layer that its libraries do not reach:\n${output}")
endif()
string(REPLACE "," ";" SYMBOLS "${SYMBOLS}")
foreach(symbol ${SYMBOLS})
  # GNU ld: undefined reference to `NAME(...)'; lld: undefined symbol: NAME(...)
  if(NOT output MATCHES "undefined (reference to|symbol:)[^\n]*${symbol}")
    message(FATAL_ERROR "${TARGET} did not fail on an undefined ${symbol}:\n${output}")
  endif()
endforeach()
message(STATUS "${TARGET} fails to link, as it must: ${SYMBOLS} undefined")
