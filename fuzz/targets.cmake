# The fuzz targets and the libraries each one links, shared by the libFuzzer build (fuzz/) and the
# corpus replay of the normal test suite (tests/fuzz_replay/). Each target NAME has its source
# NAME_fuzzer.cc here, its seed corpus in corpus/NAME/ and its regression inputs in
# regressions/NAME/.
set(UPDATER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(UPDATER_FUZZ_TARGETS
    archive_reader manifest_parser patch strings_file prepare_phase signature release_comment
    journal_reader feed)
set(UPDATER_FUZZ_LIBS_archive_reader updater_archive)
set(UPDATER_FUZZ_LIBS_manifest_parser updater_apply)
set(UPDATER_FUZZ_LIBS_patch updater_patch_format)
set(UPDATER_FUZZ_LIBS_strings_file updater_strings)
set(UPDATER_FUZZ_LIBS_prepare_phase updater_apply updater_archive updater_run)
set(UPDATER_FUZZ_LIBS_signature updater_signature)
set(UPDATER_FUZZ_LIBS_release_comment updater_common)
set(UPDATER_FUZZ_LIBS_journal_reader updater_manifest)
set(UPDATER_FUZZ_LIBS_feed updater_client_internal updater_common)

# updater_fuzz_executable(EXE NAME [SOURCE...]): an executable EXE of target NAME, with the support
# code, the target's libraries, the example installation that the prepare phase copies, and any
# further SOURCEs (a main of its own where libFuzzer's is not linked).
function(updater_fuzz_executable exe name)
  add_executable(${exe} ${UPDATER_FUZZ_DIR}/${name}_fuzzer.cc ${UPDATER_FUZZ_DIR}/fuzz_support.cc
                 ${ARGN})
  target_include_directories(${exe} PRIVATE ${UPDATER_FUZZ_DIR})
  target_link_libraries(${exe} PRIVATE ${UPDATER_FUZZ_LIBS_${name}})
  target_compile_definitions(${exe} PRIVATE
    FUZZ_INSTALLATION_DIR="${UPDATER_FUZZ_DIR}/../examples/releases/1.0")
endfunction()
