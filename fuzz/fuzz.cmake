# libFuzzer harnesses, built when the project is configured with clang and
# -DVELM_FUZZ=ON (fuzz/run.sh does that in build/fuzz). Included at the end of
# the top-level CMakeLists.txt, so the libraries' targets are known here.
#
# The harnesses link copies of the libraries of src/ (the agent's, the
# receiver's, the inventory's and what they share) compiled from the same
# sources with coverage instrumentation, AddressSanitizer and UBSan (UB is
# fatal); the project's own targets are not changed.
option(VELM_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
if(NOT VELM_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELM_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++-14")
endif()

set(velm_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined
                       -fno-omit-frame-pointer)

# Sources, include directories, definitions and libraries as those
# libraries have them, so a module added there is fuzzed here too.
foreach(lib velm_lib velm_common velm_agent velm_report_view velm_inventory velm_receiver)
  get_target_property(velm_fuzz_s ${lib} SOURCES)
  get_target_property(velm_fuzz_dir ${lib} SOURCE_DIR)
  list(TRANSFORM velm_fuzz_s PREPEND ${velm_fuzz_dir}/)
  get_target_property(velm_fuzz_i ${lib} INCLUDE_DIRECTORIES)
  get_target_property(velm_fuzz_d ${lib} COMPILE_DEFINITIONS)
  get_target_property(velm_fuzz_l ${lib} LINK_LIBRARIES)
  foreach(v s i d l)  # an unset property reads as ...-NOTFOUND, which is false
    if(velm_fuzz_${v})
      list(APPEND velm_fuzz_all_${v} ${velm_fuzz_${v}})
    endif()
  endforeach()
endforeach()
list(REMOVE_ITEM velm_fuzz_all_l velm_lib velm_common velm_report_view velm_inventory)

add_library(velm_fuzz_lib STATIC ${velm_fuzz_all_s})
target_include_directories(velm_fuzz_lib PUBLIC ${velm_fuzz_all_i})
target_compile_definitions(velm_fuzz_lib PUBLIC ${velm_fuzz_all_d})
target_compile_options(velm_fuzz_lib PUBLIC ${velm_fuzz_sanitize}
                       PRIVATE -fsanitize=fuzzer-no-link)
target_link_options(velm_fuzz_lib PUBLIC ${velm_fuzz_sanitize})
target_link_libraries(velm_fuzz_lib PUBLIC ${velm_fuzz_all_l})

set(velm_fuzz_harnesses)
foreach(h frame datagram options checksum inventory)
  add_executable(velm_fuzz_${h} fuzz/${h}_fuzz.cpp)
  target_compile_options(velm_fuzz_${h} PRIVATE -fsanitize=fuzzer)
  target_link_options(velm_fuzz_${h} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(velm_fuzz_${h} PRIVATE velm_fuzz_lib)
  list(APPEND velm_fuzz_harnesses velm_fuzz_${h})
endforeach()
# The files -P names come from the harness, never from the machine.
target_link_options(velm_fuzz_options PRIVATE -Wl,--wrap=fopen)
add_custom_target(velm_fuzz)
add_dependencies(velm_fuzz ${velm_fuzz_harnesses})
