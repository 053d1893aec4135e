# cmake -DSRC=<web folder> -DDST=<runtime web folder> [-DNODE_MODULES=<folder>] -P CopyWeb.cmake
# Mirrors the chat page into the runtime folder; a checkout without page files yet still
# gets an (empty) web folder instead of a failed build. The page's third-party scripts
# come from node_modules (installed by scripts/setup.sh) into DST/vendor.
file(MAKE_DIRECTORY "${DST}")
if(IS_DIRECTORY "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()

# <package file> -> <vendor name>; ES module builds, renamed to .js so they are served
# with a script type.
set(_vendor
  "marked/lib/marked.esm.js=marked.js"
  "marked/LICENSE=marked.LICENSE.txt"
  "dompurify/dist/purify.es.mjs=purify.js"
  "dompurify/LICENSE=purify.LICENSE.txt")
if(NODE_MODULES)
  file(MAKE_DIRECTORY "${DST}/vendor")
  set(_missing "")
  foreach(_entry IN LISTS _vendor)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _from)
    list(GET _pair 1 _to)
    if(EXISTS "${NODE_MODULES}/${_from}")
      file(COPY_FILE "${NODE_MODULES}/${_from}" "${DST}/vendor/${_to}" ONLY_IF_DIFFERENT)
    else()
      list(APPEND _missing "${_from}")
    endif()
  endforeach()
  if(_missing)
    message(WARNING "chat page libraries missing from ${NODE_MODULES} (${_missing}); run scripts/setup.sh")
  endif()
endif()
