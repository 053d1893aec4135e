# cmake -DPARTS=<parts Kestrane.app> -DBUNDLE=<Kestrane.app> -DBACKEND=<KestraneBackend>
#       -DWEB=<runtime web folder> -DMANIFEST=<installer-manifest.json> -P AssembleAppBundle.cmake
# Assembles the whole bundle in a scratch folder beside BUNDLE, then swaps it in: an
# interrupted or failed build leaves the earlier bundle or none, never a partial one. The two
# programs are hard links (copies where links fail), so the bundle does not hold them twice;
# the linker replaces its output file rather than writing into it. The rest is copied.
set(_next "${BUNDLE}.assembling")
file(REMOVE_RECURSE "${_next}")
file(COPY "${PARTS}/" DESTINATION "${_next}" REGEX "/MacOS/Kestrane$" EXCLUDE)
file(CREATE_LINK "${PARTS}/Contents/MacOS/Kestrane" "${_next}/Contents/MacOS/Kestrane"
     COPY_ON_ERROR)
set(_runtime "${_next}/Contents/Resources/GemmaRuntime")
file(MAKE_DIRECTORY "${_runtime}")
file(CREATE_LINK "${BACKEND}" "${_runtime}/KestraneBackend" COPY_ON_ERROR)
file(COPY "${WEB}" DESTINATION "${_runtime}")
file(COPY_FILE "${MANIFEST}" "${_next}/Contents/Resources/installer-manifest.json")
foreach(_needed IN ITEMS Contents/Info.plist Contents/MacOS/Kestrane
        Contents/Resources/runtime-abi.txt Contents/Resources/Kestrane.svg
        Contents/Resources/Legal/THIRD_PARTY_NOTICES.txt
        Contents/Resources/installer-manifest.json
        Contents/Resources/GemmaRuntime/KestraneBackend
        Contents/Resources/GemmaRuntime/web/index.html)
  if(NOT EXISTS "${_next}/${_needed}")
    file(REMOVE_RECURSE "${_next}")
    message(FATAL_ERROR "Kestrane.app would lack ${_needed}")
  endif()
endforeach()
# The build's own record that the bundle is current.
file(TOUCH "${_next}/Contents/Info.plist")
file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${_next}" "${BUNDLE}")
