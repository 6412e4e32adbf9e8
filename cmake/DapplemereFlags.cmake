# Compile and link settings shared by every target of the project.
#
#   dapplemere_target_defaults(<target> [SANITIZERS <flag>...])
#
# adds the warning flags (and -Werror with DAPPLEMERE_WERROR) and, with
# DAPPLEMERE_SANITIZE, the address and undefined-behaviour sanitizers. A
# target may name its own sanitizer flags instead (the fuzz builds do).

set(DAPPLEMERE_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

function(dapplemere_target_defaults target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SANITIZERS")

  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(DAPPLEMERE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()

  if(ARG_SANITIZERS)
    set(flags ${ARG_SANITIZERS})
  elseif(DAPPLEMERE_SANITIZE)
    set(flags ${DAPPLEMERE_SANITIZER_FLAGS})
  else()
    return()
  endif()

  target_compile_options(${target} PRIVATE ${flags})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    # The library's objects need the sanitizer runtime wherever they end
    # up, so the link flags travel to whoever links the library.
    target_link_options(${target} INTERFACE ${flags})
  else()
    target_link_options(${target} PRIVATE ${flags})
  endif()

  # Sanitized programs carry their default runtime options, so a report
  # fails a test however the program is started (ctest, by hand, test
  # discovery). ASAN_OPTIONS / UBSAN_OPTIONS in the environment still win.
  if(type STREQUAL "EXECUTABLE" AND NOT ARG_SANITIZERS)
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp")
  endif()
endfunction()
