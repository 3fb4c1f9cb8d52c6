# The layers hold in the build: with the include directories the build gives each folder's
# library, every header of that folder and of the folders below it compiles, and a header of any
# folder above it is not found. Run by CTest as
#   cmake -DLAYERS=<build>/layers_test/layers.cmake -DWORK=<build>/layers_test -P layers_test.cmake
# where layers.cmake (written by the build) sets CXX, LAYERS (bottom first), and per folder
# INCLUDES_<folder> (its library's include directories) and HEADERS_<folder> (its headers).
include(${LAYERS})
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

# compile(LAYER NAME TEXT OUT_RESULT OUT_ERRORS): the text as a source of the folder LAYER.
function(compile layer name text result errors)
  set(src ${WORK}/${name}.cpp)
  file(WRITE ${src} "${text}")
  set(flags)
  foreach(dir ${INCLUDES_${layer}})
    list(APPEND flags -I${dir})
  endforeach()
  execute_process(COMMAND ${CXX} -std=c++20 -D_FILE_OFFSET_BITS=64 -fsyntax-only ${flags} ${src}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  set(${result} ${rc} PARENT_SCOPE)
  set(${errors} "${err}" PARENT_SCOPE)
endfunction()

list(LENGTH LAYERS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET LAYERS ${i} layer)
  # Its own headers and those of every folder below it.
  set(text "")
  foreach(j RANGE ${i})
    list(GET LAYERS ${j} lower)
    foreach(h ${HEADERS_${lower}})
      string(APPEND text "#include \"${h}\"\n")
    endforeach()
  endforeach()
  compile(${layer} ${layer}_uses_below "${text}" rc err)
  if(NOT rc EQUAL 0)
    message(NOTICE "${layer}: its own and lower headers do not compile:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
  # One header of each folder above it: the compiler must not find it.
  if(i LESS last)
    math(EXPR next "${i} + 1")
    foreach(j RANGE ${next} ${last})
      list(GET LAYERS ${j} upper)
      list(GET HEADERS_${upper} 0 h)
      compile(${layer} ${layer}_includes_${upper} "#include \"${h}\"\n" rc err)
      if(rc EQUAL 0)
        message(NOTICE "${layer} includes ${upper}/${h} and it compiles")
        math(EXPR failures "${failures} + 1")
      elseif(NOT err MATCHES "${h}: No such file")
        message(NOTICE "${layer} including ${upper}/${h} failed, but not for want of the header:\n${err}")
        math(EXPR failures "${failures} + 1")
      else()
        message(STATUS "${layer} -> ${upper}/${h}: refused")
      endif()
    endforeach()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer checks failed")
endif()
