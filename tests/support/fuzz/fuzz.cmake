# hitloom_fuzz_target(<name> COVER <paths...> [LINK <libraries...>] [SEEDS <files...>])
#
# Declares the fuzz target in <name>_fuzz.cpp beside the calling CMakeLists.txt; its committed
# inputs (the seeds, and the input of every fault found) live in the folder <name>/ there. SEEDS
# adds inputs from outside the repository (test fixtures), used the same way.
# COVER names the sources under src/ (files, or folders for all their .cpp files) whose code the
# target explores: the fuzzer compiles them into the target with coverage feedback and takes the
# rest from LINK.
# - Every build gets fuzz_<name>_replay and the test fuzz_corpus.<name>, which runs the target's
#   checks over every committed input, so each stays a test case (also under the sanitizers).
# - The sanitizer build (HITLOOM_SANITIZE) also gets the libFuzzer executable fuzz/fuzz_<name>,
#   which scripts/fuzz runs.
set(HITLOOM_FUZZ_SUPPORT ${CMAKE_CURRENT_LIST_DIR})

if(HITLOOM_SANITIZE)
  # g++ has no -fsanitize=fuzzer; libFuzzer itself comes from clang's runtime archive.
  execute_process(COMMAND clang++ -print-resource-dir OUTPUT_VARIABLE clang_resources
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_file(HITLOOM_LIBFUZZER libclang_rt.fuzzer-x86_64.a
            HINTS ${clang_resources}/lib/linux NO_DEFAULT_PATH REQUIRED)
endif()

function(hitloom_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COVER;LINK;SEEDS")
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
  add_executable(fuzz_${name}_replay ${source} ${HITLOOM_FUZZ_SUPPORT}/replay_main.cpp)
  target_link_libraries(fuzz_${name}_replay PRIVATE ${arg_LINK})
  # The replayer looks for the target's optional initializer at run time; compiled into one
  # unit with the target, the compiler would know the answer and warn about the check.
  set_target_properties(fuzz_${name}_replay PROPERTIES UNITY_BUILD OFF)
  add_test(NAME fuzz_corpus.${name}
           COMMAND fuzz_${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/${name} ${arg_SEEDS})
  list(JOIN arg_SEEDS "\n" seeds)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-seeds/${name} "${seeds}\n")
  if(NOT HITLOOM_SANITIZE)
    return()
  endif()

  set(covered)
  foreach(path ${arg_COVER})
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${path})
      file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${path}/*.cpp)
      list(APPEND covered ${files})
    else()
      list(APPEND covered ${CMAKE_SOURCE_DIR}/src/${path})
    endif()
  endforeach()
  # The covered sources are compiled into the target itself; the libraries' copies of them are
  # then never pulled from the archives. So in a unity build they stay objects of their own in
  # their libraries, where a unity object would bring a second copy along with its neighbours.
  foreach(file ${covered})
    get_filename_component(library_dir ${file} DIRECTORY)
    set_source_files_properties(${file} DIRECTORY ${library_dir}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  add_executable(fuzz_${name} ${source} ${covered} ${HITLOOM_FUZZ_SUPPORT}/coverage.cpp)
  set_target_properties(fuzz_${name} PROPERTIES UNITY_BUILD OFF)
  # g++ 12 sees overlapping copies in std::string assignments that cannot overlap once the
  # coverage hooks are in (a known false -Wrestrict); the normal builds keep that warning.
  set_source_files_properties(${covered} TARGET_DIRECTORY fuzz_${name} PROPERTIES COMPILE_OPTIONS
                              "-fsanitize-coverage=trace-pc,trace-cmp;-Wno-restrict;-O1")
  target_link_libraries(fuzz_${name} PRIVATE ${arg_LINK} ${HITLOOM_LIBFUZZER})
  target_link_options(fuzz_${name} PRIVATE -Wl,--wrap=__sanitizer_cov_trace_pc)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
