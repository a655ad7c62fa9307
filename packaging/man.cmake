# Manual pages: orvel_install_man(<page> COMPONENT <package>) installs one
# gzipped (gzip -9n, no name or time stamp, as Debian wants) into the install
# component of its package (eep or service) under share/man/man<N>, N taken from
# the page's name: orvel-x.1, or orvel-x.1.in for a page that goes through
# configure_file(@ONLY) first. A .in page may use @PROJECT_VERSION@,
# @ORVEL_MAN_DATE@ (the release date of this version) and
# @ORVEL_MAN_PORT1@..@ORVEL_MAN_PORT4@ (the build's port table, roff-escaped).
#
#   orvel_install_man(orvel-x.1 COMPONENT eep)   # relative to the calling directory
include(GNUInstallDirs)
find_program(ORVEL_GZIP gzip REQUIRED)

# The date of this version's release in the AppStream metadata: the pages'
# date, so that a rebuild gives the same bytes.
file(READ ${CMAKE_CURRENT_LIST_DIR}/invalid.orvel.orvel_service.metainfo.xml orvel_metainfo)
string(REPLACE "." "\\." orvel_version_pattern "${PROJECT_VERSION}")
if(NOT orvel_metainfo MATCHES "<release version=\"${orvel_version_pattern}\" date=\"([0-9-]+)\"")
  message(FATAL_ERROR "packaging: invalid.orvel.orvel_service.metainfo.xml has no release "
                      "${PROJECT_VERSION}; add it (and a packaging/changelog entry)")
endif()
set(ORVEL_RELEASE_DATE ${CMAKE_MATCH_1})

# Text as it may stand in a roff line: backslash, minus and double quote escaped.
function(orvel_roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "\"" "\\(dq" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(orvel_install_man page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    message(FATAL_ERROR "orvel_install_man: ${page} names no COMPONENT (eep or service)")
  endif()
  get_filename_component(source ${page} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(name ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  if(NOT name MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "orvel_install_man: ${page} is not named PAGE.N or PAGE.N.in")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(page_out ${CMAKE_BINARY_DIR}/man/${name})
  if(source MATCHES "\\.in$")
    set(ORVEL_MAN_DATE ${ORVEL_RELEASE_DATE})
    foreach(i 1 2 3 4)
      orvel_roff_escape(ORVEL_MAN_PORT${i} "${ORVEL_PORT${i}}")
    endforeach()
    configure_file(${source} ${page_out} @ONLY)
  else()
    configure_file(${source} ${page_out} COPYONLY)
  endif()
  add_custom_command(OUTPUT ${page_out}.gz
                     COMMAND ${ORVEL_GZIP} -9nkf ${page_out}
                     DEPENDS ${page_out} ${source}
                     COMMENT "Compressing manual page ${name}" VERBATIM)
  add_custom_target(man-${name} ALL DEPENDS ${page_out}.gz)
  install(FILES ${page_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${arg_COMPONENT})
endfunction()
