# cmake -DSRC=<web folder> -DDST=<runtime web folder> -P CopyWeb.cmake
# Mirrors the chat page into the runtime folder; a checkout without page files yet still
# gets an (empty) web folder instead of a failed build.
file(MAKE_DIRECTORY "${DST}")
if(IS_DIRECTORY "${SRC}")
  file(COPY "${SRC}/" DESTINATION "${DST}")
endif()
