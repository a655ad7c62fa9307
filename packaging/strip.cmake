# CPack pre-build step: drops the .comment and .note sections from the
# programs in the staging tree, as Debian's dh_strip does (CPACK_STRIP_FILES
# has already taken the debug information). Each package has its own staging
# tree under the temporary directory.
file(GLOB programs ${CPACK_TEMPORARY_DIRECTORY}/usr/bin/* ${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_ORVEL_STRIP} --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
