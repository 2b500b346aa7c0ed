# Writes the .def file a DLL links with. Export names in our .def files are undecorated; on
# i686 the stdcall functions are named NAME@bytes, so each export is given the decoration its
# symbol has in the library (the DLL is linked with --kill-at, which drops it again from the
# exported name). An alias line `alias = target @n` exports the target's code under a second
# name: both names take the target's decoration, as they stand for the same function.
# Other targets take the .def as it is.
#   cmake -DIN=x.def -DOUT=y.def -DLIBS="a.a;b.a" -DNM=nm -DDECORATE=ON -P decorate-def.cmake
file(STRINGS "${IN}" lines)
set(symbols "")
if(DECORATE)
  foreach(lib IN LISTS LIBS)
    execute_process(COMMAND "${NM}" --defined-only "${lib}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "decorate-def: ${NM} failed on ${lib}")
    endif()
    string(APPEND symbols "${out}")
  endforeach()
endif()

set(identifier "[A-Za-z_][A-Za-z0-9_]*")
set(result "")
foreach(line IN LISTS lines)
  if(DECORATE AND line MATCHES "^([ \t]+)(${identifier})[ \t]*=[ \t]*(${identifier})([ \t]+@.*)$")
    set(lead "${CMAKE_MATCH_1}")
    set(alias "${CMAKE_MATCH_2}")
    set(target "${CMAKE_MATCH_3}")
    set(rest "${CMAKE_MATCH_4}")
    if(symbols MATCHES " [TD] _${target}@([0-9]+)\n")
      set(line "${lead}${alias}@${CMAKE_MATCH_1} = ${target}@${CMAKE_MATCH_1}${rest}")
    endif()
  elseif(DECORATE AND line MATCHES "^([ \t]+)(${identifier})([ \t]+@.*)$")
    set(lead "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(rest "${CMAKE_MATCH_3}")
    if(symbols MATCHES " [TD] _${name}@([0-9]+)\n")
      set(line "${lead}${name}@${CMAKE_MATCH_1}${rest}")
    endif()
  endif()
  string(APPEND result "${line}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${result}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
