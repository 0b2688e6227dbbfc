# After CPack, before the packages are copied out: puts the finishing touches on each Debian package
# (packaging/finish-deb.sh).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.d?deb$")
    execute_process(COMMAND bash ${CPACK_RARE_SOURCE_DIR}/packaging/finish-deb.sh ${package} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${package} could not be finished")
    endif()
  endif()
endforeach()
