# cmake -DLINKER= -DOBJCOPY= -DNM= -DAR= -DOBJECTS=a.o;b.o -DPRELINKED=x.o -DARCHIVE=libx.a -P ...
#
# Makes a static library that holds one object, pre-linked from OBJECTS, in which every hidden
# symbol is local, so that only the symbols of default visibility (a C API) stay global:
#
#   1. ld -r --force-group-allocation: one relocatable object. The COMDAT groups (inline functions,
#      template instantiations) are resolved among OBJECTS and dissolved: a group whose symbols
#      are made local below must never be dropped at the final link in favour of a program's group
#      of the same name, which would leave the library's code calling into a discarded section.
#   2. objcopy --localize-hidden.
#   3. The standard library's unique objects (STB_GNU_UNIQUE, the static data of inline
#      functions) left global, now outside their groups, would clash with a program's copies:
#      they are made weak (objcopy --weaken-symbols).
#   4. ar: the archive, with its index.
foreach(var LINKER OBJCOPY NM AR OBJECTS PRELINKED ARCHIVE)
  if(NOT ${var})
    message(FATAL_ERROR "prelink_static_library: ${var} is not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${result}):\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run(${LINKER} -r --force-group-allocation -o ${PRELINKED} ${OBJECTS})
run(${OBJCOPY} --localize-hidden ${PRELINKED})
run(${NM} -g --defined-only ${PRELINKED})
string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
set(unique "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* u (.+)$")
    string(APPEND unique "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(unique)
  file(WRITE ${PRELINKED}.weaken "${unique}")
  run(${OBJCOPY} --weaken-symbols=${PRELINKED}.weaken ${PRELINKED})
endif()
file(REMOVE ${ARCHIVE})
run(${AR} qcs ${ARCHIVE} ${PRELINKED})
