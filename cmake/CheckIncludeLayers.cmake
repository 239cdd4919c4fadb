# Fails when a source file includes a header of a layer above its own. Run with
#   cmake -DROOT=<source folder> -P CheckIncludeLayers.cmake
# Layers from the bottom: platform, inetclient, engine/inet, engine/threads, engine/component
# (with its public headers in engine/include/tarvel), then the programs, which see the engine
# only through its public headers.
set(rules
  # folder            include prefixes it must not use
  "platform|engine/,inetclient/,tarvel/,app/,tools/"
  "inetclient|engine/,tarvel/,app/,tools/"
  "engine/inet|engine/threads/,engine/component/,tarvel/,app/,tools/"
  "engine/threads|engine/component/,tarvel/,app/,tools/"
  "engine/component|app/,tools/"
  "engine/include|app/,tools/"
  "app|engine/,inetclient/,tools/"
  "tools/downloader|engine/,inetclient/,app/"
  "tools/signing|engine/,inetclient/,app/")
set(faults "")
foreach(rule IN LISTS rules)
  string(REGEX REPLACE "\\|.*" "" folder "${rule}")
  string(REGEX REPLACE ".*\\|" "" forbidden "${rule}")
  string(REPLACE "," ";" forbidden "${forbidden}")
  file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.inl)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      foreach(prefix IN LISTS forbidden)
        string(FIND "${header}" "${prefix}" at)
        if(at EQUAL 0)
          file(RELATIVE_PATH name ${ROOT} ${file})
          string(APPEND faults "  ${name} includes \"${header}\" (${folder} may not use ${prefix})\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes that point up a layer:\n${faults}")
endif()
