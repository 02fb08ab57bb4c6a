# Run at install time (from cmake_install.cmake): makes the manual page, the user unit and the desktop
# entry from their templates. They name the installed binary, so they are made with the prefix that
# this install uses (`make install PREFIX=...`, or /usr for the package), not the configured one.
# Set before this runs: WEBSERVER_VERSION, WEBSERVER_DAEMON_LOG_PATH, WEBSERVER_PACKAGING_SOURCE,
# WEBSERVER_PACKAGING_OUT, WEBSERVER_INSTALL_BINDIR, WEBSERVER_INSTALL_DATADIR.
cmake_path(ABSOLUTE_PATH WEBSERVER_INSTALL_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE WEBSERVER_BINDIR)
cmake_path(ABSOLUTE_PATH WEBSERVER_INSTALL_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE datadir)
set(WEBSERVER_APPLICATIONS_DIR "${datadir}/applications")
cmake_path(APPEND CMAKE_INSTALL_PREFIX lib systemd user OUTPUT_VARIABLE WEBSERVER_USER_UNIT_DIR)

foreach(name webserver.1 webserver.service webserver.desktop)
  configure_file("${WEBSERVER_PACKAGING_SOURCE}/${name}.in" "${WEBSERVER_PACKAGING_OUT}/${name}" @ONLY)
endforeach()
# Manual pages are installed compressed; -n keeps the file's name and time out, so builds are alike.
execute_process(COMMAND gzip -9nc "${WEBSERVER_PACKAGING_OUT}/webserver.1"
                OUTPUT_FILE "${WEBSERVER_PACKAGING_OUT}/webserver.1.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed: ${rc}")
endif()
