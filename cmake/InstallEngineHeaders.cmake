# Installs the engine's public headers (tarvel/*.h) and every header they include, directly or
# not, under one include folder, each at the path it is included by. Run by `cmake --install`
# (engine/CMakeLists.txt sets the two variables before it), so the set of headers is always the
# one the sources have now:
#   TARVEL_HEADER_ROOTS        the folders an #include "..." is looked up in, the public one
#                              first (it holds tarvel/); a header lies under the longest one
#   TARVEL_HEADER_DESTINATION  the include folder, relative to the install prefix
# An include that cannot be found in any root fails the install: an installed tree whose headers
# do not compile is worse than none.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
list(GET TARVEL_HEADER_ROOTS 0 public_root)
file(GLOB queue ${public_root}/tarvel/*.h)
if(NOT queue)
  message(FATAL_ERROR "No public headers in ${public_root}/tarvel")
endif()
list(SORT queue)

set(seen "")
while(queue)
  list(POP_FRONT queue header)
  file(REAL_PATH ${header} header)
  if(header IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${header})
  get_filename_component(folder ${header} DIRECTORY)
  file(STRINGS ${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" name "${line}")
    # As the compiler looks: beside the including file first, then the include folders.
    set(found "")
    foreach(root IN ITEMS ${folder} ${TARVEL_HEADER_ROOTS})
      if(EXISTS ${root}/${name} AND NOT IS_DIRECTORY ${root}/${name})
        file(REAL_PATH ${root}/${name} found)
        break()
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${header} includes \"${name}\", which is in none of: "
                          "${TARVEL_HEADER_ROOTS}")
    endif()
    list(APPEND queue ${found})
  endforeach()
endwhile()

list(SORT seen)
foreach(header IN LISTS seen)
  set(best "")
  foreach(root IN LISTS TARVEL_HEADER_ROOTS)
    file(REAL_PATH ${root} root)
    string(LENGTH "${root}/" length)
    string(SUBSTRING "${header}" 0 ${length} start)
    string(LENGTH "${best}" best_length)
    if(start STREQUAL "${root}/" AND length GREATER best_length)
      set(best ${root})
    endif()
  endforeach()
  if(NOT best)
    message(FATAL_ERROR "${header} lies in none of: ${TARVEL_HEADER_ROOTS}")
  endif()
  file(RELATIVE_PATH relative ${best} ${header})
  get_filename_component(relative_folder ${relative} DIRECTORY)
  file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/${TARVEL_HEADER_DESTINATION}/${relative_folder}
       TYPE FILE FILES ${header})
endforeach()
cmake_policy(POP)
