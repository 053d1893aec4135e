# cmake -DROOT=<source tree> -P CheckLayers.cmake
# Layers point one way: a file may include only its own layer and the layers below it.
cmake_minimum_required(VERSION 3.25)
# Each row: a folder, then the folders its files may include.
set(rules
  "backend/common|backend/common"
  "backend/guard|backend/guard,backend/common"
  "backend/hygiene|backend/hygiene,backend/common"
  "backend/core|backend/core,backend/hygiene,backend/common"
  "backend/webanswer|backend/webanswer,backend/core,backend/hygiene,backend/common"
  "backend/server|backend/server,backend/webanswer,backend/core,backend/hygiene,backend/common,backend/guard"
  "backend/terminal|backend/terminal,backend/webanswer,backend/core,backend/hygiene,backend/common,backend/guard"
  "desktop/platform|desktop/platform,backend/common"
  "desktop/installer|desktop/installer,desktop/platform,backend/core,backend/hygiene,backend/common,backend/guard"
  "desktop/app|desktop/app,desktop/installer,desktop/platform,backend/core,backend/hygiene,backend/common,backend/guard")
# Every project folder an include can name; an include outside these is a library's.
set(known backend/common backend/guard backend/hygiene backend/core backend/webanswer
  backend/server backend/terminal desktop/platform desktop/installer desktop/app)

set(failures "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB_RECURSE files "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.inc")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
      set(target_layer "")
      foreach(candidate IN LISTS known)
        string(FIND "${target}" "${candidate}/" at)
        if(at EQUAL 0)
          set(target_layer "${candidate}")
        endif()
      endforeach()
      if(target_layer STREQUAL "")
        # Only the entry point (backend/*.cpp) may include the backend's top-level files.
        if(target MATCHES "^(backend|desktop)/")
          set(target_layer "${target}")
        else()
          continue()
        endif()
      endif()
      if(NOT target_layer IN_LIST allowed)
        file(RELATIVE_PATH rel "${ROOT}" "${file}")
        string(APPEND failures "  ${rel}: #include \"${target}\" (${layer} may not include ${target_layer})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "includes that point up or across the layers:\n${failures}")
endif()
message(STATUS "every include points down the layers")
