# Run at install time (from cmake_install.cmake), after the binary is installed: makes the manual
# page, the user unit, the desktop entry with its command and the Debian changelog from their
# templates. They name installed files, so they are made with the prefix that this install uses
# (`make install PREFIX=...`, or /usr for the package), not the configured one. A stripped install
# (`make install`, the package) also loses the binary's .comment and .note sections, as Debian's
# own packages do.
# Set before this runs: WEBSERVER_VERSION, WEBSERVER_DAEMON_LOG_PATH, WEBSERVER_PACKAGE_CONTACT,
# WEBSERVER_PACKAGING_SOURCE, WEBSERVER_PACKAGING_OUT, WEBSERVER_INSTALL_BINDIR,
# WEBSERVER_INSTALL_DATADIR, WEBSERVER_OBJCOPY.
cmake_path(ABSOLUTE_PATH WEBSERVER_INSTALL_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE WEBSERVER_BINDIR)
cmake_path(ABSOLUTE_PATH WEBSERVER_INSTALL_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE datadir)
set(WEBSERVER_APPLICATIONS_DIR "${datadir}/applications")
cmake_path(APPEND CMAKE_INSTALL_PREFIX lib systemd user OUTPUT_VARIABLE WEBSERVER_USER_UNIT_DIR)
cmake_path(APPEND CMAKE_INSTALL_PREFIX lib webserver OUTPUT_VARIABLE WEBSERVER_OPENER_DIR)

foreach(name webserver.1 webserver.service webserver.desktop start-from-menu changelog.Debian)
  configure_file("${WEBSERVER_PACKAGING_SOURCE}/${name}.in" "${WEBSERVER_PACKAGING_OUT}/${name}" @ONLY)
endforeach()
# Manual pages and changelogs are installed compressed; -n keeps the file's name and time out, so
# builds are alike.
foreach(name webserver.1 changelog.Debian)
  execute_process(COMMAND gzip -9nc "${WEBSERVER_PACKAGING_OUT}/${name}"
                  OUTPUT_FILE "${WEBSERVER_PACKAGING_OUT}/${name}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${name} failed: ${rc}")
  endif()
endforeach()

if(CMAKE_INSTALL_DO_STRIP)
  set(binary "$ENV{DESTDIR}${WEBSERVER_BINDIR}/webserver")
  execute_process(COMMAND "${WEBSERVER_OBJCOPY}" --remove-section=.comment --remove-section=.note "${binary}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy of ${binary} failed: ${rc}")
  endif()
endif()
