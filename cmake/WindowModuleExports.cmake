# Writes OUTPUT, the dynamic list of what an executable that loads the window module exports for
# it: every symbol of the launcher's own code that the module names (as what it needs, or as a
# template instance or vague-linkage object it holds a copy of: type information, tables,
# function-local state), so that the module and the executable share one of each. The rest of the
# launcher's code stays out of the executable's dynamic symbol table, which every process that
# runs it would otherwise map.
# Usage: cmake -DMODULE=<module> -DNM=<nm> -DOUTPUT=<list> -P WindowModuleExports.cmake
execute_process(COMMAND ${NM} -D --format=posix ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read the dynamic symbols of ${MODULE}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  # The namespace `launcher` spelled in a mangled name, wherever it appears in it.
  if(name MATCHES "8launcher")
    list(APPEND names "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "${MODULE} names none of the launcher's symbols")
endif()
list(JOIN names ";\n  " body)
set(text "/* Generated from ${MODULE}: do not edit. */\n{\n  ${body};\n};\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
# Unchanged, the list keeps its time, and the executables that use it are not linked again.
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
